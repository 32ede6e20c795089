#!/bin/bash
# Checks a downloaded release: the archive against its SHA256SUMS, each
# program's Authenticode signature, and, given the build/ folder of a
# checkout of the same tag, that each program with its signature taken off
# is byte for byte the program that checkout builds.
#
#   verify-release.sh [--ca FILE] ARCHIVE SHA256SUMS [BUILD_DIR]
#
# --ca names the certificates a signature must chain to (by default the
# system's CA bundle). Says which checks passed, which failed and which
# could not be done; exit status 1 when one that could be done failed,
# 2 when it was called wrongly.
set -u
ca=/etc/ssl/certs/ca-certificates.crt
if [ "${1:-}" = --ca ]; then
	ca=${2:-}
	shift 2 || true
fi
if [ $# -lt 2 ] || [ $# -gt 3 ] || [ -z "$ca" ]; then
	echo "usage: verify-release.sh [--ca FILE] ARCHIVE SHA256SUMS [BUILD_DIR]" >&2
	exit 2
fi
archive=$1 sums=$2 build=${3:-}

failed=0 passed=0 undone=0
pass() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
undone() { echo "not checked: $*"; undone=$((undone + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$archive")

# The sum: the archive's line in SHA256SUMS, and the archive's own.
want=$(awk -v n="$name" '$2 == n || $2 == "*" n { print $1 }' "$sums" 2>/dev/null | head -1)
have=$(sha256sum "$archive" 2>/dev/null | cut -d' ' -f1)
if [ -z "$have" ]; then
	fail "$archive cannot be read"
elif [ -z "$want" ]; then
	fail "SHA256SUMS names no $name"
elif [ "$want" = "$have" ]; then
	pass "$name matches its SHA256SUMS"
else
	fail "$name does not match its SHA256SUMS ($have, expected $want)"
fi

if ! command -v unzip >/dev/null; then
	undone "the programs: unzip is missing"
elif ! unzip -q "$archive" -d "$work/archive" 2>"$work/unzip"; then
	fail "$name cannot be unpacked: $(head -1 "$work/unzip")"
else
	signer=yes
	command -v osslsigncode >/dev/null || { signer=; undone "the signatures: osslsigncode is missing"; }
	[ -z "$signer" ] || [ -r "$ca" ] || { signer=; undone "the signatures: no CA bundle at $ca"; }
	[ -n "$build" ] || undone "the rebuild: no BUILD_DIR given"
	for pair in x86:win32 x64:win64 arm64:winarm64; do
		arch=${pair%%:*} tree=${pair#*:}
		for program in vexlin.exe vexlin-record.exe; do
			exe=$work/archive/$arch/$program what="$arch\\$program"
			if [ ! -f "$exe" ]; then
				fail "$what is not in the archive"
				continue
			fi
			if [ -n "$signer" ]; then
				if osslsigncode verify -CAfile "$ca" -TSA-CAfile "$ca" -in "$exe" >"$work/verify" 2>&1; then
					pass "$what: its signature verifies"
				elif grep -q "No signature found" "$work/verify"; then
					fail "$what is not signed"
				else
					fail "$what: its signature does not verify ($(grep -m1 -i -E 'mismatch|fail|error' "$work/verify"))"
				fi
			fi
			[ -n "$build" ] || continue
			if [ ! -f "$build/$tree/$program" ]; then
				undone "$what against the rebuild: $build/$tree/$program is not built"
				continue
			fi
			bare=$exe how="(it carries no signature)"
			if command -v osslsigncode >/dev/null &&
				osslsigncode remove-signature -in "$exe" -out "$work/bare.exe" >/dev/null 2>&1; then
				bare=$work/bare.exe how="without its signature"
			fi
			if cmp -s "$bare" "$build/$tree/$program"; then
				pass "$what, $how, is the program $build/$tree builds"
			else
				fail "$what, $how, differs from $build/$tree/$program"
			fi
			rm -f "$work/bare.exe"
		done
	done
fi

echo "$passed passed, $failed failed, $undone not checked"
[ "$failed" -eq 0 ]
