#!/bin/bash
# The fleet recipes: the Ansible playbook passes ansible-playbook
# --syntax-check (with Debian's ansible and its ansible.windows collection)
# and ansible-lint's production profile (Debian's ansible-lint, offline),
# and broken ones do not, wherever it is run from; the playbook's flow,
# over stand-ins for the Windows modules; its requirements.yml; and no
# recipe reads vexlin's text, only its exit status.
#
#   fleet_test.sh SOURCE_DIR
set -u
fleet=$(realpath "$1")/examples/fleet
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../checks.sh"
inventory=$fleet/ansible/inventory.example.ini

syntax() {
	ansible-playbook --syntax-check -i "$inventory" "$1" >"$work/out" 2>&1
}
# ansible-lint skips, and passes, every file outside its project folder,
# which it takes to be the top of the git repository it is run in: from
# inside another repository it lints nothing. So it is given the file's
# own folder, with no link in its name, and must say it linted one file.
lint() {
	local file rc
	file=$(realpath "$1")
	ansible-lint --offline --nocolor --profile production \
		--project-dir "$(dirname "$file")" -p "$file" >"$work/out" 2>&1
	rc=$?
	grep -q ' on 1 files\.$' "$work/out" && return "$rc"
	echo "(ansible-lint linted no file)" >>"$work/out"
	return 2
}
# Another git repository to lint from, as a checkout inside one is.
other=$work/other
git init -q "$other" || fail "git init $other"

syntax "$fleet/ansible/vexlin.yml" && echo "ok: the playbook passes --syntax-check" ||
	fail "the playbook: $(cat "$work/out")"
for from in "$PWD" "$other"; do
	(cd "$from" && lint "$fleet/ansible/vexlin.yml") &&
		echo "ok: the playbook passes ansible-lint's production profile, run from $from" ||
		fail "ansible-lint on the playbook, run from $from: $(cat "$work/out")"
done
# refused FILE SYNTAX RULE FROM: ansible-lint, run from FROM, refuses
# FILE, for RULE; and --syntax-check refuses it too (SYNTAX "refused"), or
# takes it ("taken").
refused() {
	local got=taken
	syntax "$here/$1" || got=refused
	[ "$got" = "$2" ] || fail "--syntax-check: $1 $got, expected $2"
	if (cd "$4" && lint "$here/$1"); then
		fail "$1 passed ansible-lint, run from $4: $(cat "$work/out")"
	elif grep -qF "$3" "$work/out"; then
		echo "ok: ansible-lint refuses $1 ($3), run from $4; --syntax-check: $got"
	else
		fail "ansible-lint refused $1, but not for $3: $(cat "$work/out")"
	fi
}
for from in . "$other"; do
	refused broken-playbook.yml refused 'syntax-check' "$from"
	refused unlinted-playbook.yml taken 'fqcn[action]' "$from"
done

# Debian's python3, the one Ansible runs on.
/usr/bin/python3 "$here/playbook_flow.py" "$fleet/ansible/vexlin.yml" ||
	fail "the playbook's flow"
/usr/bin/python3 "$here/playbook_requirements.py" "$fleet/ansible/vexlin.yml" ||
	fail "the playbook's requirements.yml"

module=$1/powershell/Vexlin
readers=$(grep -rlE 'Device not found|SetClassInstallParams|EnumDeviceInfo' "$fleet" "$module")
[ -z "$readers" ] || fail "recipes that read vexlin's text: $readers"
# The fleet script runs the module, whose blocks run vexlin on each computer.
for recipe in "$module/Private/RemoteBlocks.ps1" "$fleet/remediation/Remediate-VexlinDevice.ps1"; do
	grep -q 'LASTEXITCODE' "$recipe" || fail "$recipe does not pass on the exit status"
done
grep -q 'vexlin.rc' "$fleet/ansible/vexlin.yml" || fail "the playbook does not judge by the exit status"

finish "fleet recipes"
