#!/usr/bin/python3
# The playbook's requirements.yml: it names every collection the playbook
# takes a module from, with a version that the ansible.windows here meets
# and that 1.10 does not (win_command's argv came with 1.11.0).
#
#   playbook_requirements.py PLAYBOOK
import json
import os
import subprocess
import sys

import yaml
from ansible.galaxy.dependency_resolution.versioning import meets_requirements

playbook = sys.argv[1]
path = os.path.join(os.path.dirname(playbook), "requirements.yml")
if not os.path.exists(path):
    sys.exit("FAIL: there is no %s" % path)
with open(path) as f:
    wanted = {c["name"]: c.get("version", "*") for c in yaml.safe_load(f)["collections"]}
with open(playbook) as f:
    plays = yaml.safe_load(f)

used = set()
for play in plays:
    for task in play.get("tasks", []) + play.get("handlers", []):
        for key in task:
            parts = key.split(".")
            if len(parts) == 3 and parts[:2] != ["ansible", "builtin"]:
                used.add(".".join(parts[:2]))

bad = ["%s is used but not in requirements.yml" % c for c in sorted(used - set(wanted))]
listed = subprocess.run(["ansible-galaxy", "collection", "list", "ansible.windows",
                         "--format", "json"], capture_output=True, text=True).stdout
here = [c["ansible.windows"]["version"] for c in json.loads(listed).values()]
spec = wanted.get("ansible.windows", "*")
if not any(meets_requirements(v, spec) for v in here):
    bad.append("ansible.windows %s does not meet %s" % (here, spec))
if meets_requirements("1.10.0", spec):
    bad.append("ansible.windows 1.10.0, without argv, meets %s" % spec)
for b in bad:
    print("FAIL: requirements.yml: " + b)
if bad:
    sys.exit(1)
print("ok: requirements.yml names %s, %s, which the ansible.windows here (%s) meets"
      % (", ".join(sorted(wanted)), spec, ", ".join(here)))
