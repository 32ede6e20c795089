# Stands in for the ansible.windows modules the playbook uses, so that
# the playbook's own flow runs on this machine: each call is appended to
# HOST/calls, and HOST (the STANDIN_HOST folder) is the Windows host:
# HOST/folders lists the folders made, HOST/copied the files copied,
# HOST/state holds the device's state (enabled, disabled or absent), and
# HOST/processor the machine's processor and the release folder of its
# program, as the playbook's PowerShell gives them (Playbook.Tests.ps1
# runs that PowerShell itself): "AMD64 x64" where there is no such file,
# "IA64" alone for a processor without a program.
#
# They behave as the real modules do where the playbook depends on it:
# win_copy fails when the destination's folder is missing, and in check
# mode copies nothing; win_command and win_shell do not run in check
# mode; win_powershell gives what its script would.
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
        words = (lines(host, "processor") or ["AMD64 x64"])[0].split(" ", 1)
        processor, program = words[0], words[1] if len(words) > 1 else ""
        m.exit_json(changed=False, output=[dict(State=state(host), Processor=processor,
                                                Program=program)])
    if name == "win_command":
        exe, action, _ = p["argv"]
        if exe not in lines(host, "copied"):
            m.fail_json(msg="The system cannot find the file specified", rc=2)
        if state(host) == "absent":
            m.fail_json(msg="non-zero return code", rc=1, stderr="Device not found\r\n")
        state(host, "enabled" if action == "a" else "disabled")
        m.exit_json(changed=True, rc=0)
    if name == "win_shell":
        m.exit_json(changed=True, rc=0)
