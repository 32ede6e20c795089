#!/bin/bash
# The fleet recipes: the Ansible playbook passes ansible-playbook
# --syntax-check (with Debian's ansible and its ansible.windows collection)
# and ansible-lint's production profile (Debian's ansible-lint, offline),
# and broken ones do not; the playbook's flow, over stand-ins for the
# Windows modules; and no recipe reads vexlin's text, only its exit status.
#
#   fleet_test.sh SOURCE_DIR
set -u
fleet=$1/examples/fleet
here=$(dirname "$0")
. "$here/../checks.sh"
inventory=$fleet/ansible/inventory.example.ini

syntax() {
	ansible-playbook --syntax-check -i "$inventory" "$1" >"$work/out" 2>&1
}
lint() {
	ansible-lint --offline --nocolor --profile production -p "$1" >"$work/out" 2>&1
}

syntax "$fleet/ansible/vexlin.yml" && echo "ok: the playbook passes --syntax-check" ||
	fail "the playbook: $(cat "$work/out")"
lint "$fleet/ansible/vexlin.yml" && echo "ok: the playbook passes ansible-lint's production profile" ||
	fail "ansible-lint on the playbook: $(cat "$work/out")"
# refused FILE SYNTAX RULE: ansible-lint refuses FILE, for RULE; and
# --syntax-check refuses it too (SYNTAX "refused"), or takes it ("taken").
refused() {
	local got=taken
	syntax "$here/$1" || got=refused
	[ "$got" = "$2" ] || fail "--syntax-check: $1 $got, expected $2"
	if lint "$here/$1"; then
		fail "$1 passed ansible-lint"
	elif grep -qF "$3" "$work/out"; then
		echo "ok: ansible-lint refuses $1 ($3), --syntax-check: $got"
	else
		fail "ansible-lint refused $1, but not for $3: $(cat "$work/out")"
	fi
}
refused broken-playbook.yml refused 'syntax-check'
refused unlinted-playbook.yml taken 'fqcn[action]'

# Debian's python3, the one Ansible runs on.
/usr/bin/python3 "$here/playbook_flow.py" "$fleet/ansible/vexlin.yml" ||
	fail "the playbook's flow"

readers=$(grep -rlE 'Device not found|SetClassInstallParams|EnumDeviceInfo' "$fleet")
[ -z "$readers" ] || fail "recipes that read vexlin's text: $readers"
for recipe in Invoke-VexlinFleet.ps1 remediation/Remediate-VexlinDevice.ps1; do
	grep -q 'LASTEXITCODE' "$fleet/$recipe" || fail "$recipe does not pass on the exit status"
done
grep -q 'vexlin.rc' "$fleet/ansible/vexlin.yml" || fail "the playbook does not judge by the exit status"

finish "fleet recipes"
