#!/bin/bash
# Signs the release's Windows programs with Authenticode, when a
# certificate is given; says that it skipped signing, and why, when none
# is. The archive itself is left as built, so that its sum still holds.
#
#   sign-release.sh PROGRAMS_DIR OUT_DIR VERSION
#
# PROGRAMS_DIR holds win32/ and win64/ with vexlin.exe and
# vexlin-record.exe. The certificate comes from the environment:
#   AUTHENTICODE_PFX_BASE64  the PKCS#12 file, base64-encoded
#   AUTHENTICODE_PASSWORD    its password
#   VEXLIN_TIMESTAMP_URL     the timestamp server (default DigiCert's;
#                            empty for none)
# Writes OUT_DIR/vexlin-VERSION-x64.exe and the like, and OUT_DIR/SHA256SUMS.signed.
set -eu
programs=$1 out=$2 version=$3
mkdir -p "$out"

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

for arch in x86:win32 x64:win64; do
	name=${arch%%:*} tree=${arch#*:}
	for program in vexlin vexlin-record; do
		signed="$out/$program-$version-$name.exe"
		osslsigncode sign -pkcs12 "$secrets/cert.pfx" -readpass "$secrets/password" \
			-h sha256 -n "$program $version" "${timestamp[@]}" \
			-in "$programs/$tree/$program.exe" -out "$signed" >/dev/null
		echo "signed: $signed"
	done
done
(cd "$out" && sha256sum -- *.exe >SHA256SUMS.signed)
