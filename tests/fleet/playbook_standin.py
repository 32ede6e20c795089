# Stands in for the ansible.windows modules the playbook uses, so that
# the playbook's own flow runs on this machine: each call is appended to
# HOST/calls, and HOST (the STANDIN_HOST folder) is the Windows host:
# HOST/folders lists the folders made, HOST/copied the files copied,
# HOST/state holds the device's state (enabled, disabled or absent), and
# HOST/processor the machine's processor and the release folder of its
# program, as the playbook's PowerShell gives them (Playbook.Tests.ps1
# runs that PowerShell itself): "AMD64 x64" where there is no such file,
# "IA64" alone for a processor without a program. A host with
# HOST/devices.json has those devices instead of the one of HOST/state: a
# list of {"id", "hwids", "state"}, and "ignores" for one whose class
# installer reports a change it does not make.
#
# They behave as the real modules do where the playbook depends on it:
# win_copy fails when the destination's folder is missing, and in check
# mode copies nothing; win_command and win_shell do not run in check
# mode; win_powershell gives what its script would.
import fnmatch
import json
import os

from ansible.module_utils.basic import AnsibleModule

SPECS = {
    "win_file": dict(path=dict(type="str"), state=dict(type="str")),
    "win_copy": dict(src=dict(type="str"), dest=dict(type="str")),
    "win_powershell": dict(script=dict(type="str"), parameters=dict(type="dict")),
    "win_command": dict(argv=dict(type="list", elements="str")),
    "win_shell": dict(_raw_params=dict(type="str")),
}
CHECK_MODE = {"win_file": True, "win_copy": True, "win_powershell": True,
              "win_command": False, "win_shell": False}


def lines(host, name):
    try:
        with open(os.path.join(host, name)) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def add_line(host, name, line):
    with open(os.path.join(host, name), "a") as f:
        f.write(line + "\n")


def state(host, new=None):
    path = os.path.join(host, "state")
    if new is not None:
        with open(path, "w") as f:
            f.write(new)
    with open(path) as f:
        return f.read().strip()


def devices(host, new=None):
    path = os.path.join(host, "devices.json")
    if new is not None:
        with open(path, "w") as f:
            json.dump(new, f)
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def like(text, pattern):
    # PowerShell's -like: * ? [ ], any letter case.
    return fnmatch.fnmatchcase(text.lower(), pattern.lower())


def read_state(host, params):
    words = (lines(host, "processor") or ["AMD64 x64"])[0].split(" ", 1)
    processor, program = words[0], words[1] if len(words) > 1 else ""
    hwid = params.get("HardwareId") or ""
    if hwid:
        chosen = [dict(InstanceId=d["id"], State=d["state"]) for d in devices(host) or []
                  if d["state"] != "absent" and any(like(h, hwid) for h in d["hwids"])]
        st = "chosen" if chosen else "absent"
    else:
        st = state(host)
        chosen = [dict(InstanceId=params["Id"], State=st)]
    return dict(State=st, Devices=chosen, Processor=processor, Program=program)


def read_back(host, params):
    if params["Reader"] not in lines(host, "copied"):
        raise FileNotFoundError(params["Reader"])
    found = {d["id"]: d["state"] for d in devices(host) or [] if d["state"] != "absent"}
    return dict(Devices=[dict(InstanceId=i, State=found.get(i, "absent")) for i in params["Id"]])


def switch(host, action, name):
    wanted = "enabled" if action == "a" else "disabled"
    listed = devices(host)
    if listed is None:
        if state(host) == "absent":
            return False
        state(host, wanted)
        return True
    mine = [d for d in listed if d["id"] == name and d["state"] != "absent"]
    if not mine:
        return False
    if not mine[-1].get("ignores"):
        mine[-1]["state"] = wanted
    devices(host, listed)
    return True


def main(name):
    m = AnsibleModule(argument_spec=SPECS[name], supports_check_mode=CHECK_MODE[name])
    host = os.environ["STANDIN_HOST"]
    p = m.params
    env = {k: os.environ[k] for k in ("VEXLIN_EXE", "VEXLIN_ID") if k in os.environ}
    add_line(host, "calls", json.dumps(dict(module=name, check=m.check_mode,
                                            params=p, env=env)))
    if name == "win_file":
        made = p["path"] in lines(host, "folders")
        if not made and not m.check_mode:
            add_line(host, "folders", p["path"])
        m.exit_json(changed=not made)
    if name == "win_copy":
        there = p["dest"] in lines(host, "copied")
        if m.check_mode:
            m.exit_json(changed=not there)
        folder = p["dest"].rsplit("\\", 1)[0]
        if folder not in lines(host, "folders"):
            m.fail_json(msg="Destination directory '%s' does not exist" % folder)
        if not there:
            add_line(host, "copied", p["dest"])
        m.exit_json(changed=not there)
    if name == "win_powershell":
        params = p["parameters"] or {}
        if "Reader" in params:
            try:
                m.exit_json(changed=False, output=[read_back(host, params)])
            except FileNotFoundError as e:
                m.fail_json(msg="The term '%s' is not recognized" % e)
        m.exit_json(changed=False, output=[read_state(host, params)])
    if name == "win_command":
        exe, action, device = p["argv"]
        if exe not in lines(host, "copied"):
            m.fail_json(msg="The system cannot find the file specified", rc=2)
        if not switch(host, action, device):
            m.fail_json(msg="non-zero return code", rc=1, stderr="Device not found\r\n")
        m.exit_json(changed=True, rc=0)
    if name == "win_shell":
        m.exit_json(changed=True, rc=0)
