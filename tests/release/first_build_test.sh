#!/bin/bash
# The build as a newcomer runs it: in a fresh clone of SOURCE_DIR,
# ./scripts/setup.sh and then `cpack --preset windows`, and the release
# is whole: the zip, the module's nupkg, SHA256SUMS that hashes both, and
# the package managers' manifests. And a packaging that fails leaves no
# release behind, nor the last one: with no PowerShell at all, and with
# one that fails to make the nupkg after the zip is made.
#
#   first_build_test.sh SOURCE_DIR
#
# The clone is of what SOURCE_DIR has committed.
set -u
source_dir=$(realpath "$1")
. "$(dirname "$0")/../checks.sh"

clone=$work/clone
git clone -q "$source_dir" "$clone" || { fail "git clone $source_dir"; exit 1; }
start=$SECONDS
(cd "$clone" && ./scripts/setup.sh) >"$work/setup" 2>&1 ||
	{ fail "./scripts/setup.sh in a fresh clone: $(tail -20 "$work/setup")"; exit 1; }
echo "ok: ./scripts/setup.sh in a fresh clone, in $((SECONDS - start)) s"
grep -q 'following command' "$work/setup" &&
	fail "setup.sh passes on dotnet's advice to run a pwsh that is not on the PATH"
grep -qF "$clone/build/tools/pwsh/pwsh" "$work/setup" &&
	echo "ok: setup.sh says where pwsh is" ||
	fail "setup.sh does not say where pwsh is: $(tail -20 "$work/setup")"

# Nothing of the builder's PowerShell: only what setup.sh installed.
nopwsh_path=$(printf '%s\n' "${PATH//:/$'\n'}" | while read -r d; do [ -x "$d/pwsh" ] || echo "$d"; done | paste -sd:)
start=$SECONDS
(cd "$clone" && env -u VEXLIN_PWSH PATH="$nopwsh_path" cpack --preset windows) >"$work/cpack" 2>&1 ||
	{ fail "cpack --preset windows after setup.sh: $(tail -20 "$work/cpack")"; exit 1; }
echo "ok: cpack --preset windows after setup.sh, in $((SECONDS - start)) s"

# whole DIR WHAT: DIR holds the whole release, and SHA256SUMS hashes it.
whole() {
	local dir=$1 what=$2 zip nupkg
	zip=$(cd "$dir" && ls vexlin-*-windows.zip 2>/dev/null)
	nupkg=$(cd "$dir" && ls Vexlin.*.nupkg 2>/dev/null)
	if [ "$(wc -w <<<"$zip $nupkg")" != 2 ] || [ ! -f "$dir/SHA256SUMS" ]; then
		fail "$what: not the zip, the nupkg and SHA256SUMS: $(ls "$dir")"
		return
	fi
	[ "$(awk '{ print $2 }' "$dir/SHA256SUMS" | sort | paste -sd ' ')" = "$(printf '%s\n' "$zip" "$nupkg" | sort | paste -sd ' ')" ] &&
		(cd "$dir" && sha256sum -c --quiet SHA256SUMS) &&
		echo "ok: $what: SHA256SUMS hashes $zip and $nupkg" ||
		fail "$what: SHA256SUMS does not hash the zip and the nupkg: $(cat "$dir/SHA256SUMS")"
	[ -n "$(find "$dir/manifests" -type f 2>/dev/null)" ] &&
		unzip -tq "$dir/$zip" >/dev/null && unzip -tq "$dir/$nupkg" >/dev/null &&
		echo "ok: $what: manifests beside them, zip and nupkg whole" ||
		fail "$what: no manifests, or a broken zip or nupkg"
}
package=$clone/build/win64/package
whole "$package" "the release of a fresh clone"

# none DIR WHAT: DIR holds nothing of a release.
none() {
	local left
	left=$(cd "$1" 2>/dev/null && ls -d vexlin-*.zip Vexlin.*.nupkg SHA256SUMS manifests 2>/dev/null | paste -sd ' ')
	[ -z "$left" ] && echo "ok: $2: no release left" || fail "$2: left behind: $left"
}

# A pwsh that answers for its version and fails all else: the packaging
# gets past its first check and fails once the zip is made.
fake=$work/fake-pwsh
printf '#!/bin/sh\ncase "$*" in *PSVersion*) echo 7.6.9 ;; *) echo "no nupkg here" >&2; exit 1 ;; esac\n' >"$fake"
chmod +x "$fake"
for case in "no PowerShell|/nonexistent/pwsh|install-powershell.sh" \
	"a PowerShell that fails to make the nupkg|$fake|Compress-PSResource"; do
	IFS='|' read -r what pwsh says <<<"$case"
	status=0
	(cd "$clone" && VEXLIN_PWSH=$pwsh cpack --preset windows) >"$work/failed" 2>&1 || status=$?
	[ "$status" -ne 0 ] && grep -q "$says" "$work/failed" &&
		echo "ok: $what: cpack fails, saying '$says'" ||
		fail "$what: cpack exited $status: $(tail -10 "$work/failed")"
	none "$package" "$what, over the last release"
done
(cd "$clone" && env -u VEXLIN_PWSH cpack --preset windows) >"$work/cpack" 2>&1 ||
	fail "cpack again: $(tail -10 "$work/cpack")"
whole "$package" "made again after the failures"
finish "a fresh clone builds its whole release as written, and a failed packaging leaves none"
