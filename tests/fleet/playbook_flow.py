#!/usr/bin/python3
# Runs the playbook for real, on this machine, over stand-ins for the
# ansible.windows modules (playbook_standin.py): for a table of hosts and
# requests, what vexlin is run with, which program is copied, the
# device's state after, whether the host reports changed or failed, and
# what check mode says; and requests the playbook must refuse before it
# touches a host, among them an ID that ansible-playbook's -e key=value
# has rewritten; and requests by hardware ID, over hosts of several
# devices, read back after the change.
#
#   playbook_flow.py PLAYBOOK
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ID = r"USB\VID_046D&PID_C52B\6&1F6C82D0&0&3"
# \f is one of the escapes -e key=value reads: ROOT, a form feed, ake\0000.
FAKE = r"ROOT\fake\0000"
QUOTED = r'ROOT\SAY"HI"\0000'
EXE = r"C:\Program Files\vexlin\vexlin.exe"
FOLDER = r"C:\Program Files\vexlin"
MODULES = ("win_file", "win_copy", "win_powershell", "win_command", "win_shell")


def case(name, **kw):
    # state: the device's before; there: vexlin already on the host;
    # processor: the machine's, and its release folder, as the playbook's
    # PowerShell gives them; args: how ansible-playbook is given the
    # request (None: as JSON, with ID); then what must come of it.
    c = dict(name=name, state="enabled", there=False, processor="AMD64 x64",
             extra={"vexlin_action": "d"}, args=None, check=False,
             failed=False, changed=True, runs=None, after="disabled",
             words=None, program="files/x64/vexlin.exe")
    c.update(kw)
    return c


HW = r"HID\VID_046D&PID_C52B&MI_0*"
MOUSE = r"HID\VID_046D&PID_C52B&MI_00\8&1A2B3C4D&0&0000"
KEYS = r"HID\VID_046D&PID_C52B&MI_01\8&1A2B3C4D&0&0001"
DONE = r"HID\VID_046D&PID_C52B&MI_02\8&1A2B3C4D&0&0002"
OTHER = r"HID\VID_045E&PID_07A5\8&3C4D5E6F&0&0000"
RECORD_EXE = r"C:\Program Files\vexlin\vexlin-record.exe"


def hw_case(name, states, ignores=(), **kw):
    # A host of four devices in STATES (mouse, keys, done, other), and one
    # absent of the mouse's ID: the first three have a hardware ID like
    # HW, in other capitals, and so has the absent one.
    ids = [MOUSE, KEYS, DONE, OTHER]
    hwids = [[r"HID\VID_046D&PID_C52B&REV_1200&MI_00", r"HID\vid_046d&pid_c52b&mi_00"],
             [r"HID\VID_046D&PID_C52B&MI_01"], [r"HID\VID_046D&PID_C52B&MI_02"],
             [r"HID\VID_045E&PID_07A5"]]
    devs = [dict(id=i, hwids=h, state=st, ignores=i in ignores)
            for i, h, st in zip(ids, hwids, states)]
    devs.append(dict(id=MOUSE, hwids=hwids[0], state="absent"))
    kw.setdefault("extra", {"vexlin_action": "d", "vexlin_hardware_id": HW})
    kw.setdefault("copies", ["files/x64/vexlin.exe", "files/x64/vexlin-record.exe"])
    return case(name, devices=devs, **kw)


CASES = [
    case("fresh host, disable", runs=[[EXE, "d", ID]]),
    case("fresh host, enable", state="disabled", extra={"vexlin_action": "a"},
         runs=[[EXE, "a", ID]], after="enabled"),
    case("already disabled", state="disabled", there=True, changed=False, runs=[]),
    case("already enabled", there=True, extra={"vexlin_action": "a"},
         changed=False, runs=[], after="enabled"),
    case("device absent", state="absent", there=True, failed=True, changed=False,
         runs=[[EXE, "d", ID]], after="absent"),
    case("check mode, fresh host", check=True, runs=[], after="enabled",
         words=ID + " is enabled: vexlin d would run"),
    case("check mode, already disabled", state="disabled", there=True, check=True,
         changed=False, runs=[]),
    # Restarted by two runs through argv, the ID whole, a " in it too.
    case("restart", there=True, extra={"vexlin_action": "a", "vexlin_restart": True},
         runs=[[EXE, "d", ID], [EXE, "a", ID]], after="enabled"),
    case("restart, an ID holding \"", there=True, extra={"vexlin_action": "a", "vexlin_restart": True},
         args=["-e", json.dumps({"vexlin_action": "a", "vexlin_restart": True, "vexlin_instance_id": QUOTED})],
         runs=[[EXE, "d", QUOTED], [EXE, "a", QUOTED]], after="enabled"),
    # The machine's processor, not the one its PowerShell runs as.
    case("ARM64 machine", processor="ARM64 arm64", runs=[[EXE, "d", ID]],
         program="files/arm64/vexlin.exe"),
    case("x86 machine", processor="x86 x86", runs=[[EXE, "d", ID]],
         program="files/x86/vexlin.exe"),
    case("a processor with no program", processor="IA64", failed=True, changed=False,
         runs=[], after="enabled", program=None, words=None),
    # The ID in single quotes in a vars file arrives whole.
    case("vars file", args=["-e", "@{vars}"],
         vars="vexlin_instance_id: '%s'\nvexlin_action: d\n" % FAKE,
         runs=[[EXE, "d", FAKE]]),
    # By hardware ID: each device like it not in the wanted state, by its
    # own ID; the one already there and the one not like it are left.
    hw_case("hardware ID, disable", ["enabled", "enabled", "disabled", "enabled"],
            runs=[[EXE, "d", MOUSE], [EXE, "d", KEYS]],
            after=["disabled", "disabled", "disabled", "enabled", "absent"]),
    hw_case("hardware ID, enable", ["disabled", "enabled", "disabled", "disabled"],
            extra={"vexlin_action": "a", "vexlin_hardware_id": "hid\\vid_046d&pid_c52b&mi_0[02]"},
            runs=[[EXE, "a", MOUSE], [EXE, "a", DONE]],
            after=["enabled", "enabled", "enabled", "disabled", "absent"]),
    hw_case("hardware ID, all in the wanted state", ["disabled", "disabled", "disabled", "enabled"],
            there=True, changed=False, runs=[], after=["disabled", "disabled", "disabled", "enabled", "absent"]),
    # vexlin says it changed it; the reader, read after, says not.
    hw_case("hardware ID, a class installer that ignores the change",
            ["enabled", "enabled", "disabled", "enabled"], ignores=[KEYS], failed=True,
            runs=[[EXE, "d", MOUSE], [EXE, "d", KEYS]],
            after=["disabled", "enabled", "disabled", "enabled", "absent"]),
    hw_case("hardware ID, no device like it", ["enabled", "enabled", "disabled", "enabled"],
            extra={"vexlin_action": "d", "vexlin_hardware_id": r"HID\VID_046D&PID_C52B&MI_03"},
            failed=True, changed=False, runs=[], copies=[],
            after=["enabled", "enabled", "disabled", "enabled", "absent"]),
    hw_case("hardware ID, check mode", ["enabled", "disabled", "disabled", "enabled"],
            check=True, runs=[], words=MOUSE + " is enabled: vexlin d would run",
            after=["enabled", "disabled", "disabled", "enabled", "absent"]),
]

# Requests refused at the first check, before any module runs on the host.
REFUSED = [
    ("ID given as key=value, \\f read as a form feed",
     ["-e", "vexlin_action=d", "-e", "vexlin_instance_id=" + FAKE]),
    ("action D", ["-e", json.dumps({"vexlin_action": "D", "vexlin_instance_id": ID})]),
    ("action 'd '", ["-e", json.dumps({"vexlin_action": "d ", "vexlin_instance_id": ID})]),
    ("no ID", ["-e", "vexlin_action=d"]),
    ("empty ID", ["-e", json.dumps({"vexlin_action": "d", "vexlin_instance_id": ""})]),
    ("ID with a blank", ["-e", json.dumps({"vexlin_action": "d",
                                           "vexlin_instance_id": "ROOT\\SYSTEM\\00 00"})]),
    ("ID with a comma", ["-e", json.dumps({"vexlin_action": "d",
                                           "vexlin_instance_id": "ROOT\\SYSTEM\\00,00"})]),
    ("ID ending in a newline", ["-e", json.dumps({"vexlin_action": "d",
                                                  "vexlin_instance_id": ID + "\n"})]),
    ("ID of 200 characters", ["-e", json.dumps({"vexlin_action": "d",
                                                "vexlin_instance_id": "ROOT\\X\\" + "0" * 193})]),
    ("both an ID and a hardware ID", ["-e", json.dumps({"vexlin_action": "d", "vexlin_instance_id": ID,
                                                         "vexlin_hardware_id": HW})]),
    ("hardware ID with a blank", ["-e", json.dumps({"vexlin_action": "d",
                                                    "vexlin_hardware_id": "HID\\VID 046D*"})]),
    ("hardware ID of 200 characters", ["-e", json.dumps({"vexlin_action": "d",
                                                         "vexlin_hardware_id": "HID\\" + "X" * 196})]),
]


def collection(root):
    top = os.path.join(root, "ansible_collections", "ansible", "windows", "plugins")
    os.makedirs(os.path.join(top, "modules"))
    os.makedirs(os.path.join(top, "module_utils"))
    shutil.copy(os.path.join(HERE, "playbook_standin.py"),
                os.path.join(top, "module_utils", "standin.py"))
    for name in MODULES:
        with open(os.path.join(top, "modules", name + ".py"), "w") as f:
            f.write("#!/usr/bin/python3\n"
                    "from ansible_collections.ansible.windows.plugins.module_utils.standin import main\n"
                    "main(%r)\n" % name)


def run(playbook, work, host, args, check):
    inventory = os.path.join(host, "inventory.ini")
    with open(inventory, "w") as f:
        f.write("[windows]\nhost1 ansible_connection=local "
                "ansible_python_interpreter=/usr/bin/python3\n")
    env = dict(os.environ, STANDIN_HOST=host, ANSIBLE_STDOUT_CALLBACK="ansible.posix.json",
               ANSIBLE_COLLECTIONS_PATH=work,
               ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"),
               ANSIBLE_REMOTE_TEMP=os.path.join(work, "tmp"), ANSIBLE_NOCOLOR="1")
    argv = ["ansible-playbook", "-i", inventory, playbook] + args
    if check:
        argv.append("--check")
    p = subprocess.run(argv, env=env, capture_output=True, text=True)
    try:
        return json.loads(p.stdout)
    except ValueError:
        sys.exit("ansible-playbook said no JSON:\n" + p.stdout + p.stderr)


def task_result(result, name):
    for play in result["plays"]:
        for task in play["tasks"]:
            if task["task"]["name"] == name:
                return task["hosts"]["host1"]
    return None


def said(result):
    # A loop over the devices chosen: the message of each that ran.
    r = task_result(result, "Say what would change")
    if not r or r.get("skipped"):
        return None
    msgs = [x.get("msg") for x in r.get("results", [r]) if not x.get("skipped")]
    return (msgs[0] if len(msgs) == 1 else msgs) or None


def calls_of(host):
    try:
        with open(os.path.join(host, "calls")) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def check_case(playbook, work, c):
    host = tempfile.mkdtemp(dir=work)
    with open(os.path.join(host, "state"), "w") as f:
        f.write(c["state"])
    if "devices" in c:
        with open(os.path.join(host, "devices.json"), "w") as f:
            json.dump(c["devices"], f)
    with open(os.path.join(host, "processor"), "w") as f:
        f.write(c["processor"] + "\n")
    if c["there"]:
        with open(os.path.join(host, "folders"), "w") as f:
            f.write(FOLDER + "\n")
        with open(os.path.join(host, "copied"), "w") as f:
            f.write(EXE + "\n" + (RECORD_EXE + "\n" if "devices" in c else ""))
    args = c["args"]
    if args is None and "devices" in c:
        args = ["-e", json.dumps(c["extra"])]
    elif args is None:
        args = ["-e", json.dumps(dict(c["extra"], vexlin_instance_id=ID))]
    if "vars" in c:
        path = os.path.join(host, "vars.yml")
        with open(path, "w") as f:
            f.write(c["vars"])
        args = [a.replace("{vars}", path) for a in args]
    result = run(playbook, work, host, args, c["check"])
    stats = result["stats"]["host1"]
    calls = calls_of(host)
    modules = [x["module"] for x in calls]
    if "devices" in c:
        with open(os.path.join(host, "devices.json")) as f:
            state = [d["state"] for d in json.load(f)]
    else:
        with open(os.path.join(host, "state")) as f:
            state = f.read().strip()
    got_runs = [x["params"]["argv"] for x in calls if x["module"] == "win_command"]
    copies = [x["params"]["src"] for x in calls if x["module"] == "win_copy"]
    bad = []
    if (stats["failures"] > 0) != c["failed"]:
        bad.append("failed: %d failures" % stats["failures"])
    if (stats["changed"] > 0) != c["changed"]:
        bad.append("changed: %d changed" % stats["changed"])
    if got_runs != c["runs"]:
        bad.append("vexlin ran with %s" % got_runs)
    if state != c["after"]:
        bad.append("the device is %s after" % state)
    if said(result) != c["words"]:
        bad.append("check mode said %r" % said(result))
    if copies != c.get("copies", [c["program"]] if c["program"] else []):
        bad.append("copied %s" % copies)
    if c["program"] is None:
        # Refused before the host's folder is made, saying which processor.
        r = task_result(result, "Check there is a program for the host's processor")
        if not r or not r.get("failed") or "IA64" not in r.get("msg", ""):
            bad.append("no clear refusal for the processor: %s" % r)
        if "win_file" in modules:
            bad.append("the folder was made: %s" % modules)
    if "win_copy" in modules and ("win_file" not in modules or
                                  modules.index("win_file") > modules.index("win_copy")):
        bad.append("the copy came before the folder: %s" % modules)
    if "win_shell" in modules:
        bad.append("vexlin ran through a shell's command line: %s" % modules)
    return bad


def check_refused(playbook, work, args):
    host = tempfile.mkdtemp(dir=work)
    with open(os.path.join(host, "state"), "w") as f:
        f.write("enabled")
    result = run(playbook, work, host, args, False)
    bad = []
    if result["stats"]["host1"]["failures"] == 0:
        bad.append("not refused")
    r = task_result(result, "Check the request")
    if not r or not r.get("failed"):
        bad.append("the request's check took it: %s" % r)
    if calls_of(host):
        bad.append("the host was touched: %s" % [x["module"] for x in calls_of(host)])
    return bad


def check_example(playbook, work):
    # The shipped vars file: the ID between its single quotes, as the
    # administrator reads it there, reaches vexlin whole.
    example = os.path.join(os.path.dirname(playbook), "vars.example.yml")
    try:
        with open(example) as f:
            text = f.read()
    except FileNotFoundError:
        return ["there is no %s" % example]
    m = re.search(r"^vexlin_instance_id: '(.*)'$", text, re.M)
    if not m:
        return ["%s gives no vexlin_instance_id in single quotes" % example]
    wanted = m.group(1).replace("''", "'")
    c = case("the shipped vars file", args=["-e", "@" + example], runs=[[EXE, "d", wanted]])
    return check_case(playbook, work, c)


def main():
    playbook = os.path.abspath(sys.argv[1])
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        collection(work)
        checks = [(c["name"], lambda c=c: check_case(playbook, work, c)) for c in CASES]
        checks += [("refused: " + name, lambda a=args: check_refused(playbook, work, a))
                   for name, args in REFUSED]
        checks.append(("the shipped vars file", lambda: check_example(playbook, work)))
        # Each run has a host of its own: they run side by side.
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            results = list(pool.map(lambda nc: (nc[0], nc[1]()), checks))
        for name, bad in results:
            if bad:
                failures += 1
                print("FAIL: the playbook, %s: %s" % (name, "; ".join(bad)))
            else:
                print("ok: the playbook, %s" % name)
    sys.exit(1 if failures else 0)


main()
