#!/bin/bash
# Signs the release's Windows programs with Authenticode, in place, when a
# certificate is given; says that it skipped signing, and why, when none
# is, and leaves them as built.
#
#   sign-release.sh PROGRAMS_DIR
#
# PROGRAMS_DIR holds x86/, x64/ and arm64/, each with vexlin.exe and
# vexlin-record.exe. The certificate comes from the environment:
#   AUTHENTICODE_PFX_BASE64  the PKCS#12 file, base64-encoded
#   AUTHENTICODE_PASSWORD    its password
#   VEXLIN_TIMESTAMP_URL     the timestamp server (default DigiCert's;
#                            empty for none)
set -eu
programs=$1

if [ -z "${AUTHENTICODE_PFX_BASE64:-}" ]; then
	echo "signing skipped: no certificate configured (AUTHENTICODE_PFX_BASE64 is empty)"
	exit 0
fi
command -v osslsigncode >/dev/null || { echo "sign-release.sh: osslsigncode is missing" >&2; exit 1; }

secrets=$(mktemp -d)
trap 'rm -rf "$secrets"' EXIT
chmod 700 "$secrets"
printf '%s' "$AUTHENTICODE_PFX_BASE64" | base64 -d >"$secrets/cert.pfx"
# The password goes by a file, not on a command line others can read.
printf '%s' "${AUTHENTICODE_PASSWORD:-}" >"$secrets/password"
timestamp=()
url=${VEXLIN_TIMESTAMP_URL-http://timestamp.digicert.com}
[ -n "$url" ] && timestamp=(-ts "$url")

for arch in x86 x64 arm64; do
	for program in vexlin vexlin-record; do
		exe=$programs/$arch/$program.exe
		rm -f "$secrets/signed.exe"
		osslsigncode sign -pkcs12 "$secrets/cert.pfx" -readpass "$secrets/password" \
			-h sha256 -n "$program" "${timestamp[@]}" \
			-in "$exe" -out "$secrets/signed.exe" >/dev/null
		# Only a signed file takes the program's place.
		cat "$secrets/signed.exe" >"$exe"
		echo "signed: $arch\\$program.exe"
	done
done
