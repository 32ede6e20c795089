#!/bin/bash
# A bounded fuzzing run: new inputs go to CORPUS, the seeds are only read.
#
#   run.sh FUZZER SECONDS CORPUS SEEDS [libFuzzer options...]
set -eu
fuzzer=$1 seconds=$2 corpus=$3 seeds=$4
shift 4
mkdir -p "$corpus"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
	-print_final_stats=1 "$@" "$corpus" "$seeds"
