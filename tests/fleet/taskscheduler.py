#!/usr/bin/env python3
"""A stand-in for Windows' Task Scheduler on the loopback fleet's computers.

Each computer keeps its tasks as files in its own folder (FOLDER/tasks/),
one XML file a task and one JSON file of its state beside it. The
computer's session configuration defines Register-ScheduledTask,
Get-ScheduledTask, Get-ScheduledTaskInfo, Unregister-ScheduledTask and
Start-ScheduledTask over this script; the fleet starts one runner that
fires every computer's tasks at their time.

    taskscheduler.py register FOLDER TASKPATH NAME [force]   (XML on stdin)
    taskscheduler.py list FOLDER [TASKPATH [NAME]]   (JSON out; an empty one: any)
    taskscheduler.py unregister FOLDER TASKPATH NAME
    taskscheduler.py start FOLDER TASKPATH NAME
    taskscheduler.py run FOLDER...                            (the runner)

A task is checked as Task Scheduler checks one it is given: the task
schema's elements and their order for what the stand-in knows (a time
trigger and a program to run), the principal, the trigger's times, the
security descriptor. What it does not know it refuses, so that a task the
stand-in took is one Windows takes. A computer whose FOLDER/off exists is
off (its runner fires nothing; a task missed runs once it is back if it
may start when available), FOLDER/tasks.stopped stops its Task
Scheduler (every call fails as Windows' do when the service is stopped),
and FOLDER/tasks.answerlate has an unregister answer only a minute after
the task is gone, as over a link that fails just then.
"""
import json
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from datetime import datetime, timedelta, timezone

NS = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
MALFORMED = "The task XML is malformed."
UNEXPECTED = "The task XML contains an unexpected node."
MISSING = "The task XML is missing a required element or attribute."
BADVALUE = "The task XML contains a value which is incorrectly formatted or out of range."
STOPPED = "The Task Scheduler service is not running."
NOTFOUND = "The system cannot find the file specified."
EXISTS = "Cannot create a file when that file already exists."

# Each element the stand-in knows: its children, in order where the schema
# gives a sequence ("seq") or in any order, each at most once ("all"); the
# required ones; and the type of a leaf's text.
BOOL, TIME, DURATION, TEXT, NONEMPTY = "boolean", "dateTime", "duration", "string", "nonEmptyString"
ELEMENTS = {
    "Task": ("all", ["RegistrationInfo", "Triggers", "Settings", "Principals", "Actions"], ["Actions"]),
    "RegistrationInfo": ("all", ["Description", "SecurityDescriptor", "Author", "Source", "URI", "Documentation", "Version", "Date"], []),
    "Triggers": ("many", ["TimeTrigger"], []),
    "TimeTrigger": ("seq", ["Enabled", "StartBoundary", "EndBoundary", "ExecutionTimeLimit", "RandomDelay"], []),
    "Principals": ("one", ["Principal"], ["Principal"]),
    "Principal": ("all", ["UserId", "GroupId", "LogonType", "DisplayName", "RunLevel"], []),
    "Settings": ("all", ["AllowStartOnDemand", "MultipleInstancesPolicy", "DisallowStartIfOnBatteries",
                         "StopIfGoingOnBatteries", "AllowHardTerminate", "StartWhenAvailable",
                         "RunOnlyIfNetworkAvailable", "WakeToRun", "Enabled", "Hidden",
                         "DeleteExpiredTaskAfter", "ExecutionTimeLimit", "Priority"], []),
    "Actions": ("many", ["Exec"], ["Exec"]),
    "Exec": ("all", ["Command", "Arguments", "WorkingDirectory"], ["Command"]),
}
LEAVES = {
    "Description": TEXT, "SecurityDescriptor": TEXT, "Author": TEXT, "Source": TEXT, "URI": TEXT,
    "Documentation": TEXT, "Version": TEXT, "Date": TIME,
    "Enabled": BOOL, "StartBoundary": TIME, "EndBoundary": TIME, "ExecutionTimeLimit": DURATION,
    "RandomDelay": DURATION, "UserId": NONEMPTY, "GroupId": NONEMPTY, "DisplayName": TEXT,
    "LogonType": ("S4U", "Password", "InteractiveToken", "InteractiveTokenOrPassword", "ServiceAccount"),
    "RunLevel": ("LeastPrivilege", "HighestAvailable"),
    "AllowStartOnDemand": BOOL, "MultipleInstancesPolicy": ("Parallel", "Queue", "IgnoreNew", "StopExisting"),
    "DisallowStartIfOnBatteries": BOOL, "StopIfGoingOnBatteries": BOOL, "AllowHardTerminate": BOOL,
    "StartWhenAvailable": BOOL, "RunOnlyIfNetworkAvailable": BOOL, "WakeToRun": BOOL, "Hidden": BOOL,
    "DeleteExpiredTaskAfter": DURATION, "Priority": ("0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"),
    "Command": NONEMPTY, "Arguments": TEXT, "WorkingDirectory": NONEMPTY,
}
# The accounts a task runs as without a password.
SERVICE_ACCOUNTS = {"S-1-5-18", "SYSTEM", "NT AUTHORITY\\SYSTEM", "S-1-5-19", "S-1-5-20"}
TIME_RE = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)?$")
DURATION_RE = re.compile(r"^P(?!$)(\d+Y)?(\d+M)?(\d+D)?(T(?=\d)(\d+H)?(\d+M)?(\d+(\.\d+)?S)?)?$")
ACE_RE = re.compile(r"\((A|D|AU|OA|OD);[A-Z]*;[A-Z0-9x]+;[^;()]*;[^;()]*;(S-1-[0-9-]+|[A-Z]{2})\)")


class Refused(Exception):
    pass


def parse_time(text):
    """A task's time: with a zone, a moment; without, the computer's local time."""
    if not TIME_RE.match(text):
        raise ValueError(text)
    value = datetime.fromisoformat(text.replace("Z", "+00:00"))
    return value if value.tzinfo else value.astimezone()


def parse_duration(text):
    m = DURATION_RE.match(text)
    if not m:
        raise ValueError(text)
    # Years and months as Task Scheduler counts them: 365 and 30 days.
    part = lambda g: float(g[:-1]) if g else 0.0
    days = 365 * part(m.group(1)) + 30 * part(m.group(2)) + part(m.group(3))
    return timedelta(days=days, hours=part(m.group(5)), minutes=part(m.group(6)), seconds=part(m.group(7)))


def check_leaf(el, name):
    kind, text = LEAVES[name], (el.text or "")
    if len(el):
        raise Refused(f"{UNEXPECTED} ({name} holds elements)")
    ok = True
    if kind == BOOL:
        ok = text in ("true", "false", "1", "0")
    elif kind == TIME:
        try:
            parse_time(text)
        except ValueError:
            ok = False
    elif kind == DURATION:
        try:
            parse_duration(text)
        except ValueError:
            ok = False
    elif kind == NONEMPTY:
        ok = text != ""
    elif isinstance(kind, tuple):
        ok = text in kind
    if not ok:
        raise Refused(f"{BADVALUE} ({name}: '{text}')")


def check_element(el, name):
    for attr in el.attrib:
        allowed = {"Task": {"version"}, "Actions": {"Context"}, "Principal": {"id"}, "TimeTrigger": {"id"}, "Exec": {"id"}}
        if attr not in allowed.get(name, set()):
            raise Refused(f"{UNEXPECTED} ({name} attribute {attr})")
    if name in LEAVES:
        return check_leaf(el, name)
    kind, children, required = ELEMENTS[name]
    if (el.text or "").strip():
        raise Refused(f"{UNEXPECTED} (text in {name})")
    seen = []
    for child in el:
        if not isinstance(child.tag, str) or not child.tag.startswith(NS):
            raise Refused(f"The task XML contains an element or attribute from an unexpected namespace. ({child.tag})")
        tag = child.tag[len(NS):]
        if tag not in children:
            raise Refused(f"{UNEXPECTED} ({name}/{tag})")
        if kind in ("all", "seq", "one") and tag in seen:
            raise Refused(f"{UNEXPECTED} ({name}/{tag} twice)")
        if kind == "seq" and seen and children.index(tag) < children.index(seen[-1]):
            raise Refused(f"{UNEXPECTED} ({name}/{tag} after {seen[-1]})")
        seen.append(tag)
        if (child.tail or "").strip():
            raise Refused(f"{UNEXPECTED} (text in {name})")
        check_element(child, tag)
    for tag in required:
        if tag not in seen:
            raise Refused(f"{MISSING} ({name}/{tag})")
    if name == "Triggers" and len(seen) > 48 or name == "Actions" and len(seen) > 32:
        raise Refused(f"{BADVALUE} (too many in {name})")


def text_of(root, path, default=None):
    el = root.find(_path(path))
    return (el.text or "") if el is not None else default


def _path(path):
    return "/".join(NS + p if p not in (".", "..") else p for p in path.split("/"))


def check_task(xml_text):
    """The task as Task Scheduler takes it, or Refused saying why."""
    text = re.sub(r"^\ufeff?\s*<\?xml[^>]*\?>", "", xml_text, count=1)
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        raise Refused(f"{MALFORMED} ({e})")
    if root.tag != NS + "Task":
        raise Refused(f"{MALFORMED} (the root is {root.tag}, not Task in the task namespace)")
    version = root.get("version", "1.2")
    if not re.match(r"^1\.[0-6]$", version):
        raise Refused(f"{BADVALUE} (Task version {version})")
    check_element(root, "Task")

    principals = root.findall(_path("Principals/Principal"))
    context = root.find(_path("Actions")).get("Context")
    if context is not None and context not in [p.get("id") for p in principals]:
        raise Refused(f"{BADVALUE} (Actions Context '{context}' names no principal)")
    for p in principals:
        user, group = text_of(p, "UserId"), text_of(p, "GroupId")
        if user is not None and group is not None:
            raise Refused(f"{BADVALUE} (a principal with both UserId and GroupId)")
        if group is None and (user is None or user.upper() not in SERVICE_ACCOUNTS):
            # Any other account needs its password at registration.
            raise Refused("The user name or password is incorrect.")

    settings = root.find(_path("Settings"))
    delete_after = text_of(settings, "DeleteExpiredTaskAfter") if settings is not None else None
    triggers = root.findall(_path("Triggers/TimeTrigger"))
    for t in triggers:
        start, end = text_of(t, "StartBoundary"), text_of(t, "EndBoundary")
        if start is None:
            raise Refused(f"{MISSING} (TimeTrigger/StartBoundary)")
        if end is not None and parse_time(end) <= parse_time(start):
            raise Refused(f"{BADVALUE} (EndBoundary not after StartBoundary)")
    if delete_after is not None and (not triggers or any(text_of(t, "EndBoundary") is None for t in triggers)):
        # A task expires once every trigger has ended: one without an end never does.
        raise Refused(f"{MISSING} (EndBoundary, for DeleteExpiredTaskAfter)")

    sddl = text_of(root, "RegistrationInfo/SecurityDescriptor")
    if sddl is not None:
        m = re.match(r"^(O:[A-Z0-9-]+)?(G:[A-Z0-9-]+)?D:[PAIR]*((?:\([^()]*\))*)$", sddl)
        if not m or len(ACE_RE.findall(m.group(3))) != m.group(3).count("("):
            raise Refused("(0x80070057) The parameter is incorrect.")
    return root


def task_dir(folder):
    return os.path.join(folder, "tasks")


def task_file(folder, task_path, name):
    if not re.match(r"^\\([^\\/:*?\"<>|]+\\)*$", task_path):
        raise Refused(f"{BADVALUE} (task path '{task_path}')")
    if not name or re.search(r"[\\/:*?\"<>|\x00-\x1f]", name):
        raise Refused(f"The filename, directory name, or volume label syntax is incorrect. ('{name}')")
    flat = task_path.strip("\\").replace("\\", "~")
    return os.path.join(task_dir(folder), f"{flat}~{name}.xml" if flat else f"~{name}.xml")


def read_state(xml_file):
    try:
        with open(xml_file[:-4] + ".json") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def write_state(xml_file, state):
    tmp = xml_file[:-4] + ".json.tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, xml_file[:-4] + ".json")


def describe(xml_file):
    with open(xml_file, encoding="utf-8") as f:
        root = ET.fromstring(re.sub(r"^\s*<\?xml[^>]*\?>", "", f.read(), count=1))
    state = read_state(xml_file)
    principal = root.find(_path("Principals/Principal"))
    user = text_of(principal, "UserId") if principal is not None else None
    if user in ("S-1-5-18", "NT AUTHORITY\\SYSTEM"):
        user = "SYSTEM"
    return {
        "TaskName": state["name"], "TaskPath": state["path"],
        "State": "Running" if state.get("running") else "Ready",
        "Description": text_of(root, "RegistrationInfo/Description"),
        "Actions": [{"Execute": text_of(e, "Command"), "Arguments": text_of(e, "Arguments")}
                    for e in root.findall(_path("Actions/Exec"))],
        "Triggers": [{"StartBoundary": text_of(t, "StartBoundary"), "EndBoundary": text_of(t, "EndBoundary"),
                      "Enabled": text_of(t, "Enabled", "true") in ("true", "1")}
                     for t in root.findall(_path("Triggers/TimeTrigger"))],
        "Principal": {"UserId": user,
                      "RunLevel": "Highest" if principal is not None and text_of(principal, "RunLevel") == "HighestAvailable" else "Limited"},
        # 267011 (0x41303): the task has not yet run.
        "LastRunTime": state.get("lastRun"), "LastTaskResult": state.get("lastResult", 267011),
    }


def split_command_line(line):
    """argv as CommandLineToArgvW makes it of a command line."""
    argv, i = [], 0
    if line.startswith('"'):
        close = line.find('"', 1)
        close = len(line) if close < 0 else close
        argv.append(line[1:close])
        i = close + 1
    else:
        while i < len(line) and line[i] not in " \t":
            i += 1
        argv.append(line[:i])
    while True:
        while i < len(line) and line[i] in " \t":
            i += 1
        if i >= len(line):
            return argv
        cur, quoted = [], False
        while i < len(line) and (quoted or line[i] not in " \t"):
            if line[i] == "\\":
                n = len(line[i:]) - len(line[i:].lstrip("\\"))
                if i + n < len(line) and line[i + n] == '"':
                    cur.append("\\" * (n // 2) + ('"' if n % 2 else ""))
                    i += n + 1 if n % 2 else n
                else:
                    cur.append("\\" * n)
                    i += n
            elif line[i] == '"':
                quoted = not quoted
                i += 1
            else:
                cur.append(line[i])
                i += 1
        argv.append("".join(cur))


def run_task(folder, xml_file, env):
    """Runs a task's programs as Task Scheduler starts them, in the
    computer's environment, and records when and with what result."""
    state = read_state(xml_file)
    state["running"] = True
    write_state(xml_file, state)
    with open(xml_file, encoding="utf-8") as f:
        root = ET.fromstring(re.sub(r"^\s*<\?xml[^>]*\?>", "", f.read(), count=1))
    result = 0
    for e in root.findall(_path("Actions/Exec")):
        command, arguments = text_of(e, "Command"), text_of(e, "Arguments", "")
        argv = split_command_line(f'"{command}" {arguments}')
        try:
            with open(os.path.join(folder, "tasks.log"), "a") as log:
                result = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                        timeout=600).returncode
        except (OSError, subprocess.TimeoutExpired) as err:
            # 0x80070002: the file was not found.
            result = 2147942402 if isinstance(err, FileNotFoundError) else 1
        if result:
            break
    state = read_state(xml_file)
    state.update(running=False, lastRun=datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"), lastResult=result, ran=True)
    write_state(xml_file, state)


def computer_env(folder):
    """The computer's environment, as its sshd gives its sessions."""
    env = dict(os.environ)
    try:
        with open(os.path.join(folder, "sshd_config")) as f:
            for line in f:
                if line.startswith("SetEnv "):
                    for pair in line.split()[1:]:
                        k, _, v = pair.partition("=")
                        env[k] = v
    except FileNotFoundError:
        env["VEXLIN_SIM_DEVICES"] = os.path.join(folder, "devices.txt")
    return env


def tick(folder, now):
    """One look at a computer's tasks: fires those due, deletes those expired."""
    if os.path.exists(os.path.join(folder, "off")) or os.path.exists(os.path.join(folder, "tasks.stopped")):
        return
    try:
        names = sorted(n for n in os.listdir(task_dir(folder)) if n.endswith(".xml"))
    except FileNotFoundError:
        return
    for n in names:
        xml_file = os.path.join(task_dir(folder), n)
        try:
            with open(xml_file, encoding="utf-8") as f:
                root = ET.fromstring(re.sub(r"^\s*<\?xml[^>]*\?>", "", f.read(), count=1))
        except (FileNotFoundError, ET.ParseError):
            continue
        state = read_state(xml_file)
        settings = root.find(_path("Settings"))
        setting = lambda name, default: text_of(settings, name, default) if settings is not None else default
        enabled = setting("Enabled", "true") in ("true", "1")
        when_available = setting("StartWhenAvailable", "false") in ("true", "1")
        triggers = root.findall(_path("Triggers/TimeTrigger"))
        ends = [parse_time(text_of(t, "EndBoundary")) for t in triggers if text_of(t, "EndBoundary") is not None]
        delete_after = setting("DeleteExpiredTaskAfter", None)
        if delete_after is not None and triggers and len(ends) == len(triggers) and now >= max(ends) + parse_duration(delete_after):
            for suffix in (".xml", ".json"):
                try:
                    os.remove(xml_file[:-4] + suffix)
                except FileNotFoundError:
                    pass
            continue
        if not enabled or state.get("running"):
            continue
        for i, t in enumerate(triggers):
            if text_of(t, "Enabled", "true") not in ("true", "1") or str(i) in state.get("fired", []):
                continue
            start = parse_time(text_of(t, "StartBoundary"))
            end = parse_time(text_of(t, "EndBoundary")) if text_of(t, "EndBoundary") else None
            if now < start or end is not None and now >= end:
                continue
            # Off at its time and back later: only a task that may start
            # when available runs late.
            late = (now - start).total_seconds() > 5
            state.setdefault("fired", []).append(str(i))
            write_state(xml_file, state)
            if late and not when_available:
                continue
            run_task(folder, xml_file, computer_env(folder))
            state = read_state(xml_file)


def main(argv):
    cmd, folder = argv[1], argv[2] if len(argv) > 2 else None
    if cmd == "run":
        folders = argv[2:]
        while True:
            now = datetime.now(timezone.utc)
            for f in folders:
                try:
                    tick(f, now)
                except Exception as err:  # one computer's bad file must not stop the others'
                    print(f"taskscheduler: {f}: {err}", file=sys.stderr)
            time.sleep(0.25)
    if os.path.exists(os.path.join(folder, "tasks.stopped")):
        raise Refused(STOPPED)
    if cmd == "register":
        path, name, force = argv[3], argv[4], len(argv) > 5 and argv[5] == "force"
        target = task_file(folder, path, name)
        xml_text = sys.stdin.buffer.read().decode("utf-8")
        check_task(xml_text)
        os.makedirs(task_dir(folder), exist_ok=True)
        if os.path.exists(target) and not force:
            raise Refused(EXISTS)
        with open(target + ".tmp", "w", encoding="utf-8") as f:
            f.write(xml_text)
        write_state(target, {"name": name, "path": path})
        os.replace(target + ".tmp", target)
        print(json.dumps([describe(target)]))
    elif cmd == "list":
        path = argv[3] if len(argv) > 3 and argv[3] else None
        name = argv[4] if len(argv) > 4 and argv[4] else None
        found = []
        if os.path.isdir(task_dir(folder)):
            for n in sorted(os.listdir(task_dir(folder))):
                if not n.endswith(".xml"):
                    continue
                try:
                    d = describe(os.path.join(task_dir(folder), n))
                except (FileNotFoundError, KeyError):
                    continue
                if (path is None or d["TaskPath"].lower() == path.lower()) and (name is None or d["TaskName"].lower() == name.lower()):
                    found.append(d)
        print(json.dumps(found))
    elif cmd in ("unregister", "start"):
        target = task_file(folder, argv[3], argv[4])
        if not os.path.exists(target):
            raise Refused(NOTFOUND)
        if cmd == "unregister":
            os.remove(target)
            try:
                os.remove(target[:-4] + ".json")
            except FileNotFoundError:
                pass
            if os.path.exists(os.path.join(folder, "tasks.answerlate")):
                time.sleep(60)
        else:
            # Started as the service starts it: the call returns at once.
            if os.fork() == 0:
                os.setsid()
                null = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
                try:
                    run_task(folder, target, computer_env(folder))
                finally:
                    os._exit(0)
    else:
        raise SystemExit(f"taskscheduler.py: no such command: {cmd}")


if __name__ == "__main__":
    try:
        main(sys.argv)
    except Refused as err:
        print(str(err), file=sys.stderr)
        sys.exit(1)
