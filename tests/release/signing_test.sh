#!/bin/bash
# The release job's signing step, run here: without a certificate it says
# it skipped and signs nothing; with a throwaway self-signed one it signs
# all four programs, and each signature verifies against that certificate.
#
#   signing_test.sh SOURCE_DIR
set -u
source_dir=$1
. "$(dirname "$0")/../checks.sh"

mkdir -p "$work/programs"
for tree in win32 win64; do
	mkdir -p "$work/programs/$tree"
	cp "$source_dir/build/$tree/vexlin.exe" "$source_dir/build/$tree/vexlin-record.exe" \
		"$work/programs/$tree/" || fail "build/$tree is not built"
done

said=$(AUTHENTICODE_PFX_BASE64='' bash "$source_dir/scripts/sign-release.sh" \
	"$work/programs" "$work/unsigned" 9.9.9)
[ "$said" = "signing skipped: no certificate configured (AUTHENTICODE_PFX_BASE64 is empty)" ] ||
	fail "without a certificate it said: $said"
[ -z "$(ls -A "$work/unsigned")" ] || fail "without a certificate it wrote files"

openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj "/CN=vexlin test signer" \
	-addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -passout pass:not-a-secret \
	-out "$work/cert.pfx" 2>/dev/null || fail "no test certificate"
AUTHENTICODE_PFX_BASE64=$(base64 -w0 "$work/cert.pfx") AUTHENTICODE_PASSWORD=not-a-secret \
VEXLIN_TIMESTAMP_URL='' bash "$source_dir/scripts/sign-release.sh" \
	"$work/programs" "$work/signed" 9.9.9 || fail "signing failed"

for name in vexlin-9.9.9-x86 vexlin-9.9.9-x64 vexlin-record-9.9.9-x86 vexlin-record-9.9.9-x64; do
	exe="$work/signed/$name.exe"
	if osslsigncode verify -CAfile "$work/cert.pem" -in "$exe" >"$work/verify" 2>&1; then
		echo "ok: $name.exe verifies"
	else
		fail "$name.exe does not verify: $(tail -3 "$work/verify")"
	fi
done
(cd "$work/signed" && sha256sum -c --quiet SHA256SUMS.signed) || fail "SHA256SUMS.signed does not hold"
cmp -s "$work/signed/vexlin-9.9.9-x64.exe" "$work/programs/win64/vexlin.exe" &&
	fail "the signed program is the unsigned one"

finish "signing skipped without a certificate, and verified with one"
