#!/bin/bash
# The start-up task's .cmd file, run by Wine's own cmd.exe with a
# stand-in schtasks.exe in the current folder (which cmd searches before
# PATH): for each ID of the table, written into a copy of the file at its
# one set "ID=..." line (a % written %%, as the file says), schtasks must
# be called once, as schtasks /create /xml FILE /tn TASK /f, and FILE,
# read as schtasks reads it, must be a task that starts at boot after a
# minute, on battery too and not stopped when the power goes, that runs
# "program" d "ID" (Command the quoted program, Arguments the rest) as
# SYSTEM with highest privileges; FILE is gone after.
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

# check_task ID: schtasks' call and the task it was given, as Task
# Scheduler would read them; says what is wrong, and fails, if anything is.
check_task() {
	python3 - "$dir/schtasks-calls.txt" "$dir/schtasks-task.xml" "$program" "$task" "$1" <<-'EOF'
		import re, sys
		import xml.etree.ElementTree as ET
		calls, task_file, program, task, id_ = sys.argv[1:]
		problems = []
		args, seen = [], 0
		for line in open(calls, encoding="utf-8").read().splitlines():
		    if line.startswith("arg "):
		        args.append(line[4:])
		    elif line == "end":
		        seen += 1
		if seen != 1:
		    sys.exit("schtasks was called %d times, not once" % seen)
		if args[:1] != ["/create"]:
		    sys.exit("schtasks was not asked to create: %r" % args)
		options, rest = {}, args[1:]
		while rest:
		    name = rest.pop(0).lower()
		    options[name] = True if name == "/f" or not rest else rest.pop(0)
		if set(options) != {"/xml", "/tn", "/f"}:
		    problems.append("options %r, not /xml FILE /tn TASK /f" % sorted(options))
		if options.get("/tn") != task:
		    problems.append("task name %r" % options.get("/tn"))
		print(options.get("/xml", ""))
		try:
		    text = open(task_file, encoding="utf-8").read()
		except OSError as e:
		    sys.exit("no task file recorded: %s" % e)
		# Task Scheduler parses the decoded text: a declaration, if there
		# is one, may name no encoding but UTF-16, and it must be what the
		# bytes are (UTF-16 after its mark; without one, ASCII, which every
		# ANSI code page reads alike).
		raw = open(task_file[:-len(".xml")] + ".raw", "rb").read()
		declared = re.match(r"<\?xml[^>]*?encoding=[\"']([^\"']*)", text)
		encoding = declared.group(1).lower() if declared else None
		if raw.startswith(b"\xff\xfe"):
		    if encoding not in (None, "utf-16"):
		        problems.append("UTF-16 bytes declared %s" % encoding)
		elif encoding is not None or not raw.isascii():
		    problems.append("bytes without the UTF-16 mark, declared %s, %s" %
		                    (encoding, "ASCII" if raw.isascii() else "not ASCII"))
		try:
		    root = ET.fromstring(re.sub(r"^<\?xml[^>]*\?>", "", text))
		except ET.ParseError as e:
		    sys.exit("the task is not XML as Task Scheduler reads it (%s): %r" % (e, text[:80]))
		ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
		def value(path):
		    found = root.findall(path, ns)
		    if len(found) != 1:
		        problems.append("%d of %s, not one" % (len(found), path))
		        return None
		    return found[0].text
		if root.tag != "{%s}Task" % ns["t"]:
		    problems.append("root element %s" % root.tag)
		if len(root.findall("t:Triggers/*", ns)) != 1:
		    problems.append("triggers: %r" % [e.tag for e in root.findall("t:Triggers/*", ns)])
		if value("t:Triggers/t:BootTrigger/t:Delay") != "PT1M":
		    problems.append("the delay is not PT1M")
		for setting in ("DisallowStartIfOnBatteries", "StopIfGoingOnBatteries"):
		    if value("t:Settings/t:" + setting) != "false":
		        problems.append("%s is not false (its default is true)" % setting)
		limit = value("t:Settings/t:ExecutionTimeLimit") or ""
		if not re.fullmatch(r"P(\d+D)?T(\d+H)?(\d+M)?(\d+S)?", limit) or limit == "PT0S":
		    problems.append("execution time limit %r" % limit)
		if value("t:Principals/t:Principal/t:UserId") != "S-1-5-18":
		    problems.append("the task does not run as SYSTEM")
		if value("t:Principals/t:Principal/t:RunLevel") != "HighestAvailable":
		    problems.append("the task does not run with highest privileges")
		if len(root.findall("t:Actions/*", ns)) != 1:
		    problems.append("actions: %r" % [e.tag for e in root.findall("t:Actions/*", ns)])
		if value("t:Actions/t:Exec/t:Command") != '"%s"' % program:
		    problems.append("command %r" % root.findtext("t:Actions/t:Exec/t:Command", None, ns))
		if value("t:Actions/t:Exec/t:Arguments") != 'd "%s"' % id_:
		    problems.append("arguments %r" % root.findtext("t:Actions/t:Exec/t:Arguments", None, ns))
		if problems:
		    sys.exit("; ".join(problems))
	EOF
}

# gone WINDOWS_PATH: true when no file is left there.
gone() {
	[ -n "$1" ] && [ ! -e "$(wine winepath -u "$1" 2>/dev/null | tr -d '\r')" ]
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
	# What XML takes as markup, in element text; ' as it is.
	"ROOT\\MARKUP&amp;<X>\\a<b&c>d'e"
)
for id in "${ids[@]}"; do
	run_task "$id" || continue
	if [ "$status" != 0 ]; then
		fail "exit status $status for $id: $(cat "$dir/err")"
	fi
	if xml=$(check_task "$id" 2>"$dir/why"); then
		if gone "$xml"; then
			echo "ok: $id"
		else
			fail "the task file $xml is left behind for $id"
		fi
	else
		fail "the task made for $id: $(cat "$dir/why")"
		sed 's/^/    /' "$dir/schtasks-calls.txt" "$dir/err"
	fi
done

# A failed schtasks fails the file, and leaves no task file behind; an ID
# it cannot carry calls nothing.
run_task "${ids[0]}" 1
xml=$(sed -n '/^arg \/xml$/{n;s/^arg //p}' "$dir/schtasks-calls.txt")
if [ "$status" = 1 ] && gone "$xml"; then
	echo "ok: schtasks' failure is the file's"
else
	fail "exit status $status when schtasks failed, task file '$xml'"
fi
run_task 'ROOT\ENDS\' &&
	if [ "$status" = 1 ] && [ ! -s "$dir/schtasks-calls.txt" ]; then
		echo "ok: an ID ending in \\ is refused: $(tr -d '\r' <"$dir/err")"
	else
		fail "an ID ending in \\: status $status, calls: $(cat "$dir/schtasks-calls.txt")"
	fi

finish "the start-up task"
