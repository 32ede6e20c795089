#!/bin/bash
# Signs the release's Windows programs with Authenticode, in place, each
# signature with SHA-256 and an RFC 3161 timestamp, when a certificate is
# given; says that it skipped signing, and why, when none is, and leaves
# them as built.
#
#   sign-release.sh PROGRAMS_DIR
#
# PROGRAMS_DIR holds x86/, x64/ and arm64/, each with vexlin.exe and
# vexlin-record.exe. The certificate comes from the environment:
#   AUTHENTICODE_PFX_BASE64  the PKCS#12 file, base64-encoded
#   AUTHENTICODE_PASSWORD    its password (empty for none)
#   VEXLIN_TIMESTAMP_URL     the RFC 3161 timestamp server (by default
#                            DigiCert's)
# A timestamp keeps a signature valid after the certificate expires, so
# signing fails when the server does not answer.
set -eu
[ $# -eq 1 ] || { echo "usage: sign-release.sh PROGRAMS_DIR" >&2; exit 2; }
programs=$1

if [ -z "${AUTHENTICODE_PFX_BASE64:-}" ]; then
	if [ -n "${AUTHENTICODE_PASSWORD:-}" ]; then
		echo "sign-release.sh: AUTHENTICODE_PASSWORD is set but AUTHENTICODE_PFX_BASE64 is empty: give the certificate too" >&2
		exit 1
	fi
	echo "signing skipped: no certificate configured (AUTHENTICODE_PFX_BASE64 is empty)"
	exit 0
fi
command -v osslsigncode >/dev/null || { echo "sign-release.sh: osslsigncode is missing" >&2; exit 1; }

secrets=$(mktemp -d)
trap 'rm -rf "$secrets"' EXIT
chmod 700 "$secrets"
printf '%s' "$AUTHENTICODE_PFX_BASE64" | base64 -d >"$secrets/cert.pfx"
# The password goes by a file, not on a command line others can read.
# osslsigncode cannot read an empty one from a file; without -readpass it
# opens the certificate with an empty password.
password=()
if [ -n "${AUTHENTICODE_PASSWORD:-}" ]; then
	printf '%s' "$AUTHENTICODE_PASSWORD" >"$secrets/password"
	password=(-readpass "$secrets/password")
fi
url=${VEXLIN_TIMESTAMP_URL:-http://timestamp.digicert.com}

for arch in x86 x64 arm64; do
	for program in vexlin vexlin-record; do
		exe=$programs/$arch/$program.exe
		rm -f "$secrets/signed.exe"
		osslsigncode sign -pkcs12 "$secrets/cert.pfx" "${password[@]}" \
			-h sha256 -n "$program" -ts "$url" \
			-in "$exe" -out "$secrets/signed.exe" >"$secrets/said" 2>&1 || {
			echo "sign-release.sh: $arch\\$program.exe could not be signed and timestamped ($url):" >&2
			sed 's/^/    /' "$secrets/said" >&2
			exit 1
		}
		# Only a signed file takes the program's place.
		cat "$secrets/signed.exe" >"$exe"
		echo "signed: $arch\\$program.exe"
	done
done
