#!/bin/bash
# The start-up task's .cmd file, run by Wine's own cmd.exe with a
# stand-in schtasks.exe in the current folder (which cmd searches before
# PATH): for each ID of the table, written into a copy of the file at its
# one set "ID=..." line (a % written %%, as the file says), schtasks must
# be called once, with /tr exactly "program" d "ID".
#
#   startup_task.sh CMD_FILE STANDIN_EXE
set -u
cmd_file=$1 standin=$2
. "$(dirname "$0")/../checks.sh"

program='C:\Program Files\vexlin\vexlin.exe'
task='vexlin\Disable device at start-up'

# with_id ID FOLDER: the file, with ID in its set "ID=..." line, as FOLDER/task.cmd.
with_id() {
	local count
	count=$(grep -c '^set "ID=' "$cmd_file")
	[ "$count" = 1 ] || { fail "$cmd_file has $count set \"ID=...\" lines, not one"; return 1; }
	ID=${1//%/%%} awk '/^set "ID=/ { cr = /\r$/ ? "\r" : ""; $0 = "set \"ID=" ENVIRON["ID"] "\"" cr } { print }' \
		"$cmd_file" >"$2/task.cmd"
}

# run_task ID [STANDIN_EXIT]: runs the file in a folder of its own; sets
# status, and leaves schtasks' calls in $dir/schtasks-calls.txt.
run_task() {
	dir=$(mktemp -d "$work/run.XXXX")
	cp "$standin" "$dir/schtasks.exe"
	with_id "$1" "$dir" || return 1
	(cd "$dir" && STANDIN_EXIT=${2:-0} wine cmd /c task.cmd >out 2>err </dev/null)
	status=$?
	touch "$dir/schtasks-calls.txt"
}

# The arguments schtasks must receive, one a line, for ID.
wanted_args() {
	printf 'arg %s\n' /create /f /tn "$task" /sc onstart /delay 0001:00 \
		/ru SYSTEM /rl highest /tr "\"$program\" d \"$1\""
	echo end
}

# Wine's cmd expands a value's own !NAME! and %NAME% once more, which
# Windows' does not: no ID here holds a ! or names a variable.
ids=(
	'USB\VID_046D&PID_C52B\6&1F6C82D0&0&3'
	'PCI\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10\3&11583659&0&FE'
	'ROOT\CARET^A^^B\0000'
	'SWD\GROUP(1)\(X)&(Y)'
	'ROOT\WITH BLANKS\a b  c'
	'ROOT\PERCENT%20\50%&100%%'
	'ROOT\ALL&^()% ^&\x y'
)
for id in "${ids[@]}"; do
	run_task "$id" || continue
	if [ "$status" != 0 ]; then
		fail "exit status $status for $id: $(cat "$dir/err")"
	fi
	grep -v '^line ' "$dir/schtasks-calls.txt" >"$dir/got"
	if cmp -s "$dir/got" <(wanted_args "$id"); then
		echo "ok: $id"
	else
		fail "schtasks received, for $id:"
		sed 's/^/    /' "$dir/schtasks-calls.txt" "$dir/err"
	fi
done

# A failed schtasks fails the file; an ID it cannot carry calls nothing.
run_task "${ids[0]}" 1
[ "$status" = 1 ] && echo "ok: schtasks' failure is the file's" ||
	fail "exit status $status when schtasks failed"
run_task 'ROOT\ENDS\' &&
	if [ "$status" = 1 ] && [ ! -s "$dir/schtasks-calls.txt" ]; then
		echo "ok: an ID ending in \\ is refused: $(tr -d '\r' <"$dir/err")"
	else
		fail "an ID ending in \\: status $status, calls: $(cat "$dir/schtasks-calls.txt")"
	fi

finish "the start-up task"
