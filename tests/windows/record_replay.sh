#!/bin/bash
# Records Wine's own machine, one that no one here wrote, with the Windows
# recorder over Wine's SetupAPI, then replays the record: in the Linux
# program, a request for each recorded ID changes exactly that device's
# line (a disable of a device recorded as one that cannot be disabled is
# refused and changes nothing, as on the machine), and an ID not in the
# record is not found; in the Windows program, over the simulated
# SETUPAPI.dll, the record loads the same way, and the recorder there
# records it again to the same bytes.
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
	sed -e "${1}s/ enabled / disabled /;t" -e "${1}s/ disabled / enabled /" "${2:-$work/record.txt}"
}

# Whether the device of line N is recorded as one that cannot be disabled:
# a cannotdisable line among the property lines that follow it.
cannot_disable() {
	tr -d '\r' <"$work/record.txt" | sed -n "$(($1 + 1)),\$p" | sed '/^[^ ]/,$d' | grep -qx '  cannotdisable'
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

n=0 refused=0
while IFS= read -r id; do
	n=$((n + 1))
	line=$(grep -nF -- " none $id"$'\r' "$work/record.txt" | head -1 | cut -d: -f1)
	action=d
	sed -n "${line}p" "$work/record.txt" | grep -q ' disabled ' && action=a
	cp "$work/record.txt" "$work/replay.txt"
	VEXLIN_SIM_DEVICES="$work/replay.txt" "$linux_vexlin" "$action" "$id" 2>"$work/err"
	status=$?
	if [ "$action" = d ] && cannot_disable "$line"; then
		[ "$status" = 1 ] && [ "$(cat "$work/err")" = "SetClassInstallParams (3)
Device not found" ] || fail "replay of d $id, which cannot be disabled: status $status, $(cat "$work/err")"
		cmp -s "$work/replay.txt" "$work/record.txt" || fail "a refused disable of $id changed the file"
		refused=$((refused + 1))
		# And as a device that can be: the change lands on its line alone.
		sed 's/^  cannotdisable/  # cannotdisable/' "$work/record.txt" >"$work/can.txt"
		cp "$work/can.txt" "$work/replay.txt"
		VEXLIN_SIM_DEVICES="$work/replay.txt" "$linux_vexlin" d "$id" 2>"$work/err"
		status=$?
		flip "$line" "$work/can.txt" >"$work/want"
	else
		flip "$line" >"$work/want"
	fi
	[ "$status" = 0 ] || fail "replay of $action $id: status $status, $(cat "$work/err")"
	cmp -s "$work/replay.txt" "$work/want" || fail "replay of $action $id changed more or less than line $line"
done <"$work/ids"
echo "replayed $n recorded IDs in $linux_vexlin, $refused of them refused a disable as recorded"

cp "$work/record.txt" "$work/replay.txt"
VEXLIN_SIM_DEVICES="$work/replay.txt" "$linux_vexlin" d 'ROOT\VEXLIN\NOT_RECORDED' 2>"$work/err"
status=$?
[ "$status" = 1 ] && [ "$(cat "$work/err")" = "Device not found" ] ||
	fail "an ID not in the record: status $status, $(cat "$work/err")"
cmp -s "$work/replay.txt" "$work/record.txt" || fail "an ID not in the record changed the file"

# Over the simulated SETUPAPI.dll, the recorder records the record again
# to the same bytes.
cp "$work/record.txt" "$work/replay.txt"
VEXLIN_SIM_DEVICES="Z:${work//\//\\}\\replay.txt" wine "$recorder" >"$work/again.txt" \
	2>"$work/err" </dev/null
status=$?
[ "$status" = 0 ] || fail "Windows recorder over the record: status $status, $(cat "$work/err")"
cmp -s "$work/again.txt" "$work/record.txt" || fail "the record recorded again differs: $(diff "$work/record.txt" "$work/again.txt" | head -5)"

first=$(head -1 "$work/ids")
sed 's/^  cannotdisable/  # cannotdisable/' "$work/record.txt" >"$work/can.txt"
cp "$work/can.txt" "$work/replay.txt"
VEXLIN_SIM_DEVICES="Z:${work//\//\\}\\replay.txt" wine "$windows_vexlin" d "$first" \
	2>"$work/err" </dev/null
status=$?
[ "$status" = 0 ] || fail "Windows replay of d $first: status $status, $(cat "$work/err")"
flip 2 "$work/can.txt" >"$work/want"
cmp -s "$work/replay.txt" "$work/want" || fail "Windows replay of d $first changed more or less than line 2"

finish "Wine's machine recorded and replayed"
