#!/bin/bash
# The fleet script's fan-out against a one-computer-at-a-time loop, over
# the same loopback computers (tests/fleet/loopback.sh), 1, 4 and 16 of
# them, each with a class installer that takes two seconds. Prints the wall
# time of each, and last the loop's time over the fleet script's at 16.
#
#   fleet_bench.sh SOURCE_DIR BUILD_DIR
set -u
. "$(dirname "$0")/../tests/fleet/loopback.sh" "$1" "$2"
computers=()
for i in $(seq -w 1 16); do
	computers+=("pc$i sshd AMD64")
done
fleet_start "${computers[@]}"
VEXLIN_FLEET=$fleet VEXLIN_NATIVE=$program VEXLIN_SOURCE_DIR=$source \
	"$pwsh" -NoLogo -NoProfile -NonInteractive -File "$source/bench/fleet_bench.ps1"
