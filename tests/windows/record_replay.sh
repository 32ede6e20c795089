#!/bin/bash
# Records Wine's own machine, one that no one here wrote, with the Windows
# recorder over Wine's SetupAPI, then replays the record: in the Linux
# program, a request for each recorded ID changes exactly that device's
# line and an ID not in the record is not found; in the Windows program,
# over the simulated SETUPAPI.dll, the record loads the same way.
#
#   record_replay.sh RECORDER LIST_PRESENT WINDOWS_VEXLIN LINUX_VEXLIN
# Exit status 77 (skipped) when the Linux program has not been built.
set -u
recorder=$1 list=$2 windows_vexlin=$3 linux_vexlin=$4
if [ ! -x "$linux_vexlin" ]; then
	echo "skipped: $linux_vexlin is not built; build the native preset first"
	exit 77
fi
. "$(dirname "$0")/../checks.sh"

# The line of the record that holds ID, with its state turned over.
flip() {
	sed -e "${1}s/ enabled / disabled /;t" -e "${1}s/ disabled / enabled /" "$work/record.txt"
}

wine_setupapi wine "$recorder" >"$work/record.txt" 2>"$work/err" </dev/null
status=$?
[ "$status" = 0 ] || fail "recorder status $status: $(cat "$work/err")"
[ -s "$work/err" ] && fail "recorder wrote on standard error: $(cat "$work/err")"
echo "recorded:"
sed 's/^/    /' "$work/record.txt"

# What the recorder saw is what Wine lists.
wine_setupapi wine "$list" </dev/null | tr -d '\r' >"$work/listed"
tr -d '\r' <"$work/record.txt" | sed -n 's/^device present [a-z]* none //p' >"$work/ids"
cmp -s "$work/ids" "$work/listed" || fail "the record's IDs are not the ones Wine lists"
[ -s "$work/ids" ] || fail "no device recorded"
count=$(wc -l <"$work/ids")
head -1 "$work/record.txt" | tr -d '\r' | grep -qx "# vexlin-record [0-9.]*: $count present devices" ||
	fail "the first line does not count $count devices"

n=0
while IFS= read -r id; do
	n=$((n + 1))
	line=$(grep -nF -- " none $id"$'\r' "$work/record.txt" | head -1 | cut -d: -f1)
	action=d
	sed -n "${line}p" "$work/record.txt" | grep -q ' disabled ' && action=a
	cp "$work/record.txt" "$work/replay.txt"
	VEXLIN_SIM_DEVICES="$work/replay.txt" "$linux_vexlin" "$action" "$id" 2>"$work/err"
	status=$?
	[ "$status" = 0 ] || fail "replay of $action $id: status $status, $(cat "$work/err")"
	flip "$line" >"$work/want"
	cmp -s "$work/replay.txt" "$work/want" || fail "replay of $action $id changed more or less than line $line"
done <"$work/ids"
echo "replayed $n recorded IDs in $linux_vexlin"

cp "$work/record.txt" "$work/replay.txt"
VEXLIN_SIM_DEVICES="$work/replay.txt" "$linux_vexlin" d 'ROOT\VEXLIN\NOT_RECORDED' 2>"$work/err"
status=$?
[ "$status" = 1 ] && [ "$(cat "$work/err")" = "Device not found" ] ||
	fail "an ID not in the record: status $status, $(cat "$work/err")"
cmp -s "$work/replay.txt" "$work/record.txt" || fail "an ID not in the record changed the file"

first=$(head -1 "$work/ids")
cp "$work/record.txt" "$work/replay.txt"
VEXLIN_SIM_DEVICES="Z:${work//\//\\}\\replay.txt" wine "$windows_vexlin" d "$first" \
	2>"$work/err" </dev/null
status=$?
[ "$status" = 0 ] || fail "Windows replay of d $first: status $status, $(cat "$work/err")"
flip 2 >"$work/want"
cmp -s "$work/replay.txt" "$work/want" || fail "Windows replay of d $first changed more or less than line 2"

finish "Wine's machine recorded and replayed"
