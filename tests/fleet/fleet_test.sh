#!/bin/bash
# The fleet recipes: the Ansible playbook passes ansible-playbook
# --syntax-check (with Debian's ansible and its ansible.windows collection)
# and a broken one does not; and no recipe reads vexlin's text, only its
# exit status.
#
#   fleet_test.sh SOURCE_DIR
set -u
fleet=$1/examples/fleet
. "$(dirname "$0")/../checks.sh"

if ansible-playbook --syntax-check -i "$fleet/ansible/inventory.example.ini" \
	"$fleet/ansible/vexlin.yml" >"$work/out" 2>&1; then
	echo "ok: the playbook passes --syntax-check"
else
	fail "the playbook: $(cat "$work/out")"
fi
if ansible-playbook --syntax-check -i "$fleet/ansible/inventory.example.ini" \
	"$(dirname "$0")/broken-playbook.yml" >"$work/out" 2>&1; then
	fail "a broken playbook passed --syntax-check"
else
	echo "ok: a broken playbook fails --syntax-check"
fi

readers=$(grep -rlE 'Device not found|SetClassInstallParams|EnumDeviceInfo' "$fleet")
[ -z "$readers" ] || fail "recipes that read vexlin's text: $readers"
for recipe in Invoke-VexlinFleet.ps1 remediation/Remediate-VexlinDevice.ps1; do
	grep -q 'LASTEXITCODE' "$fleet/$recipe" || fail "$recipe does not pass on the exit status"
done
grep -q 'vexlin.rc' "$fleet/ansible/vexlin.yml" || fail "the playbook does not judge by the exit status"

finish "fleet recipes"
