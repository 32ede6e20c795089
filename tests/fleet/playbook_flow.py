#!/usr/bin/python3
# Runs the playbook for real, on this machine, over stand-ins for the
# ansible.windows modules (standin_module.py): for a table of hosts and
# requests, what vexlin is run with, the device's state after, whether
# the host reports changed or failed, and what check mode says.
#
#   playbook_flow.py PLAYBOOK
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ID = r"USB\VID_046D&PID_C52B\6&1F6C82D0&0&3"
EXE = r"C:\Program Files\vexlin\vexlin.exe"
FOLDER = r"C:\Program Files\vexlin"
MODULES = ("win_file", "win_copy", "win_powershell", "win_command", "win_shell")

# name, device state, vexlin already there, extra vars, check mode;
# then failed, changed, vexlin's argv (each run), state after, and the
# words check mode must say (or None: nothing said).
CASES = [
    ("fresh host, disable", "enabled", False, {"vexlin_action": "d"}, False,
     False, True, [[EXE, "d", ID]], "disabled", None),
    ("fresh host, enable", "disabled", False, {"vexlin_action": "a"}, False,
     False, True, [[EXE, "a", ID]], "enabled", None),
    ("already disabled", "disabled", True, {"vexlin_action": "d"}, False,
     False, False, [], "disabled", None),
    ("already enabled", "enabled", True, {"vexlin_action": "a"}, False,
     False, False, [], "enabled", None),
    ("device absent", "absent", True, {"vexlin_action": "d"}, False,
     True, False, [[EXE, "d", ID]], "absent", None),
    ("check mode, fresh host", "enabled", False, {"vexlin_action": "d"}, True,
     False, True, [], "enabled", ID + " is enabled: vexlin d would run"),
    ("check mode, already disabled", "disabled", True, {"vexlin_action": "d"}, True,
     False, False, [], "disabled", None),
    ("restart", "enabled", True, {"vexlin_action": "a", "vexlin_restart": True}, False,
     False, True, [], "enabled", None),
]


def collection(root):
    top = os.path.join(root, "ansible_collections", "ansible", "windows", "plugins")
    os.makedirs(os.path.join(top, "modules"))
    os.makedirs(os.path.join(top, "module_utils"))
    shutil.copy(os.path.join(HERE, "standin_module.py"),
                os.path.join(top, "module_utils", "standin.py"))
    for name in MODULES:
        with open(os.path.join(top, "modules", name + ".py"), "w") as f:
            f.write("#!/usr/bin/python3\n"
                    "from ansible_collections.ansible.windows.plugins.module_utils.standin import main\n"
                    "main(%r)\n" % name)


def run(playbook, work, host, extra, check):
    inventory = os.path.join(work, "inventory.ini")
    with open(inventory, "w") as f:
        f.write("[windows]\nhost1 ansible_connection=local "
                "ansible_python_interpreter=/usr/bin/python3\n")
    env = dict(os.environ, STANDIN_HOST=host, ANSIBLE_STDOUT_CALLBACK="ansible.posix.json",
               ANSIBLE_COLLECTIONS_PATH=work,
               ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"),
               ANSIBLE_REMOTE_TEMP=os.path.join(work, "tmp"), ANSIBLE_NOCOLOR="1")
    argv = ["ansible-playbook", "-i", inventory, playbook,
            "-e", json.dumps(dict(extra, vexlin_instance_id=ID))]
    if check:
        argv.append("--check")
    p = subprocess.run(argv, env=env, capture_output=True, text=True)
    try:
        return json.loads(p.stdout)
    except ValueError:
        sys.exit("ansible-playbook said no JSON:\n" + p.stdout + p.stderr)


def said(result):
    for play in result["plays"]:
        for task in play["tasks"]:
            if task["task"]["name"] == "Say what would change":
                r = task["hosts"]["host1"]
                if not r.get("skipped"):
                    return r.get("msg")
    return None


def check_case(playbook, work, case):
    name, start, there, extra, check, failed, changed, runs, after, words = case
    host = tempfile.mkdtemp(dir=work)
    with open(os.path.join(host, "state"), "w") as f:
        f.write(start)
    if there:
        with open(os.path.join(host, "folders"), "w") as f:
            f.write(FOLDER + "\n")
        with open(os.path.join(host, "copied"), "w") as f:
            f.write(EXE + "\n")
    result = run(playbook, work, host, extra, check)
    stats = result["stats"]["host1"]
    with open(os.path.join(host, "calls")) as f:
        calls = [json.loads(line) for line in f]
    modules = [c["module"] for c in calls]
    with open(os.path.join(host, "state")) as f:
        state = f.read().strip()
    got_runs = [c["params"]["argv"] for c in calls if c["module"] == "win_command"]
    bad = []
    if (stats["failures"] > 0) != failed:
        bad.append("failed: %d failures" % stats["failures"])
    if (stats["changed"] > 0) != changed:
        bad.append("changed: %d changed" % stats["changed"])
    if got_runs != runs:
        bad.append("vexlin ran with %s" % got_runs)
    if state != after:
        bad.append("the device is %s after" % state)
    if said(result) != words:
        bad.append("check mode said %r" % said(result))
    if "win_copy" in modules and ("win_file" not in modules or
                                  modules.index("win_file") > modules.index("win_copy")):
        bad.append("the copy came before the folder: %s" % modules)
    if extra.get("vexlin_restart"):
        shell = [c for c in calls if c["module"] == "win_shell"]
        if [c["env"] for c in shell] != [{"VEXLIN_EXE": EXE, "VEXLIN_ID": ID}]:
            bad.append("the restart ran as %s" % shell)
    return bad


def main():
    playbook = os.path.abspath(sys.argv[1])
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        collection(work)
        for case in CASES:
            bad = check_case(playbook, work, case)
            if bad:
                failures += 1
                print("FAIL: %s: %s" % (case[0], "; ".join(bad)))
            else:
                print("ok: the playbook, %s" % case[0])
    sys.exit(1 if failures else 0)


main()
