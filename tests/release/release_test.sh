#!/bin/bash
# The release as the release job makes it, and the check a user runs on
# it. Without a certificate: the archive, its sums and manifests are those
# of `cpack --preset windows`, unsigned, and the check says so. With a
# throwaway self-signed certificate: every program in the archive carries
# a signature that verifies, each with its signature removed is byte for
# byte the build, the sums and manifests are those of that archive; a
# program altered after signing, or a wrong sum, fails the check.
#
#   release_test.sh SOURCE_DIR PACKAGE_DIR
#
# PACKAGE_DIR is where `cpack --preset windows` left its archive.
set -u
source_dir=$1 package=$2
. "$(dirname "$0")/../checks.sh"
release=$source_dir/scripts/release.sh
verify=$source_dir/scripts/verify-release.sh
build=$source_dir/build

# verify_says WHAT STATUS PATTERN ARGS...: runs the check; its status must
# be STATUS and its output must have a line matching PATTERN.
verify_says() {
	local what=$1 want=$2 pattern=$3
	shift 3
	bash "$verify" "$@" >"$work/said" 2>&1
	local status=$?
	if [ "$status" != "$want" ]; then
		fail "$what: status $status, expected $want"
		sed 's/^/    /' "$work/said"
	elif ! grep -qE -- "$pattern" "$work/said"; then
		fail "$what: no line like '$pattern'"
		sed 's/^/    /' "$work/said"
	else
		echo "ok: $what"
	fi
}

# Without a certificate.
said=$(AUTHENTICODE_PFX_BASE64='' bash "$release" "$work/unsigned") || fail "unsigned release failed: $said"
grep -q '^signing skipped: no certificate configured' <<<"$said" || fail "it did not say signing was skipped: $said"
grep -q 'UNSIGNED' <<<"$said" || fail "it did not say the release is unsigned: $said"
unsigned=$(ls "$work/unsigned"/vexlin-*-windows.zip)
name=$(basename "$unsigned")
cmp -s "$unsigned" "$package/$name" && cmp -s "$work/unsigned/SHA256SUMS" "$package/SHA256SUMS" &&
	diff -r "$work/unsigned/manifests" "$package/manifests" >/dev/null &&
	echo "ok: without a certificate, the archive, sums and manifests are cpack's" ||
	fail "without a certificate, the release differs from cpack's"
verify_says "an unsigned archive fails the signature check, naming each program" 1 \
	'^FAIL: arm64\\vexlin-record.exe is not signed$' "$unsigned" "$work/unsigned/SHA256SUMS" "$build"
grep -q '^ok: .* matches its SHA256SUMS$' "$work/said" && [ "$(grep -c 'is not signed$' "$work/said")" = 6 ] ||
	fail "the unsigned archive's sum, or its six unsigned programs, not reported"

# With a throwaway certificate, no timestamp server.
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj "/CN=vexlin test signer" \
	-addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -passout pass:not-a-secret \
	-out "$work/cert.pfx" 2>/dev/null || fail "no test certificate"
AUTHENTICODE_PFX_BASE64=$(base64 -w0 "$work/cert.pfx") AUTHENTICODE_PASSWORD=not-a-secret \
VEXLIN_TIMESTAMP_URL='' bash "$release" "$work/signed" >"$work/release" || {
	fail "signed release failed"
	cat "$work/release"
}
signed=$work/signed/$name
sums=$work/signed/SHA256SUMS
verify_says "the signed release passes every check" 0 '^13 passed, 0 failed, 0 not checked$' \
	--ca "$work/cert.pem" "$signed" "$sums" "$build"
cmp -s "$signed" "$unsigned" && fail "the signed archive is the unsigned one"
/usr/bin/python3 "$source_dir/tests/release/manifests_test.py" "$source_dir" "$work/signed" >"$work/manifests" &&
	echo "ok: SHA256SUMS and both manifests hash the signed archive" ||
	{ fail "the signed release's sums or manifests"; cat "$work/manifests"; }
verify_says "without the certificate the signatures do not verify" 1 \
	'^FAIL: x64\\vexlin.exe: its signature does not verify' --ca /dev/null "$signed" "$sums"
verify_says "without BUILD_DIR the rebuild is not checked, and says so" 0 \
	'^not checked: the rebuild: no BUILD_DIR given$' --ca "$work/cert.pem" "$signed" "$sums"

# A program altered after signing, in an archive whose sum was made again.
mkdir -p "$work/tampered"
(cd "$work/tampered" && unzip -q "$signed")
exe=$work/tampered/x64/vexlin.exe
offset=$(( $(od -An -tu4 -j60 -N4 "$exe") + 512 ))
printf '\x90' | dd of="$exe" bs=1 seek="$offset" conv=notrunc status=none
(cd "$work/tampered" && rm -f "../$name" && zip -X -q -r "../$name" . && cd .. &&
	sha256sum "$name" >SHA256SUMS.tampered)
verify_says "a program altered after signing fails, by name" 1 \
	'^FAIL: x64\\vexlin.exe: its signature does not verify' \
	--ca "$work/cert.pem" "$work/$name" "$work/SHA256SUMS.tampered" "$build"
grep -q '^FAIL: x64\\vexlin.exe, without its signature, differs from' "$work/said" ||
	fail "the altered program was not reported as differing from the build"
[ "$(grep -c '^FAIL' "$work/said")" = 2 ] || fail "more than the altered program failed"

verify_says "an archive that does not match its SHA256SUMS fails" 1 \
	"^FAIL: $name does not match its SHA256SUMS" \
	--ca "$work/cert.pem" "$work/$name" "$sums"

finish "the release signs its programs before it packages them, and the check catches what it should"
