#!/bin/bash
# The fleet script's fan-out against a one-computer-at-a-time loop, over
# the same loopback computers (tests/fleet/loopback.sh), 1, 4 and 16 of
# them, each with a class installer that takes two seconds. Prints the wall
# time of each, the loop's time over the fleet script's at 16, and last,
# at 16, the fleet script with -RevertAfter against it without: its time
# and the session openings a computer (sshd's logins), at most one more.
#
#   fleet_bench.sh SOURCE_DIR BUILD_DIR [BASE]
#
# With BASE (a commit of this repository), the module as that commit had it
# is timed first over the same computers, so that what a change of the
# module's engine costs shows against it, and then this one.
# VEXLIN_BENCH_SIZES names the fleet sizes (by default "1 4 16").
set -u
base=${3:-}
. "$(dirname "$0")/../tests/fleet/loopback.sh" "$1" "$2"
computers=()
for i in $(seq -w 1 16); do
	computers+=("pc$i sshd AMD64")
done
fleet_start "${computers[@]}"
run_bench() {
	VEXLIN_FLEET=$fleet VEXLIN_NATIVE=$program VEXLIN_SOURCE_DIR=$source \
		"$pwsh" -NoLogo -NoProfile -NonInteractive -File "$source/bench/fleet_bench.ps1"
}
if [ -n "$base" ]; then
	mkdir -p "$fleet/base-source" || exit 1
	git -C "$source" archive "$base" powershell cmake | tar -x -C "$fleet/base-source" || exit 1
	cp "$source/CMakeLists.txt" "$fleet/base-source/" || exit 1
	cmake -DSOURCE_DIR="$fleet/base-source" -DOUT_DIR="$fleet/base-modules" -P "$fleet/base-source/cmake/module.cmake" || exit 1
	echo "the module of $base:"
	PSModulePath=$fleet/base-modules:$PSModulePath run_bench || exit 1
	echo "the module of this tree:"
fi
run_bench
