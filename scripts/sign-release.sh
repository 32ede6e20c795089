#!/bin/bash
# Signs the release's Windows programs and the PowerShell files it ships
# with Authenticode, in place, each signature with SHA-256 and an RFC 3161
# timestamp, when a certificate is given; says that it skipped signing,
# and why, when none is, and leaves them as built.
#
#   sign-release.sh PROGRAMS_DIR
#
# PROGRAMS_DIR holds x86/, x64/ and arm64/, each with vexlin.exe and
# vexlin-record.exe, and, laid out as in the archive, the PowerShell files
# the release ships (the recipes' under examples/fleet/, the module's
# under Vexlin/): every file under it whose name ends in .ps1, .psm1,
# .psd1 or .ps1xml (in any letter case, as Windows matches them) is
# signed. Windows checks a script's signature over its text exactly as it
# is, so each is given CR LF line ends first, the ones Windows writes
# and the signature block has (a file that already has them is left as
# it is). A script must be ASCII, or start with a byte order mark (UTF-8
# or UTF-16 LE): Windows PowerShell reads a file without one in the
# computer's code page, and the text it hashes then differs from the
# signed one wherever the code page is not the signer's. The certificate
# comes from the environment:
#   AUTHENTICODE_PFX_BASE64  the PKCS#12 file, base64-encoded
#   AUTHENTICODE_PASSWORD    its password (empty for none)
#   VEXLIN_TIMESTAMP_URL     the RFC 3161 timestamp server (by default,
#                            and when empty, DigiCert's)
# A timestamp keeps a signature valid after the certificate expires, so
# signing fails when the server does not answer.
set -eu -o pipefail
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

# A script's text with CR LF line ends, to OUT; refuses one Windows would
# read otherwise than it is signed.
crlf_script() {
	local file=$1 out=$2 what=$3 bom
	bom=$(head -c3 "$file" | od -An -tx1 | tr -d ' \n')
	case $bom in
	fffe*)
		iconv -f UTF-16LE -t UTF-8 "$file" | perl -pe 's/\r?\n\z/\r\n/' | iconv -f UTF-8 -t UTF-16LE >"$out" || {
			echo "sign-release.sh: $what starts as UTF-16 LE but is not: it cannot be signed" >&2
			return 1
		} ;;
	feff*)
		echo "sign-release.sh: $what is UTF-16 BE: save it as UTF-8 with a byte order mark, or as UTF-16 LE, to sign it" >&2
		return 1 ;;
	*)
		if [ "$bom" != efbbbf ] && LC_ALL=C grep -qP '[^\x00-\x7F]' "$file"; then
			echo "sign-release.sh: $what holds characters outside ASCII and no byte order mark: Windows PowerShell would read it in the computer's code page, and find the signature broken where that is not the signer's; save it as UTF-8 with a byte order mark" >&2
			return 1
		fi
		perl -pe 's/\r?\n\z/\r\n/' "$file" >"$out" ;;
	esac
}

# Every script is read before anything is signed, so that one Windows
# would misread stops the signing with every file as it was.
scripts=()
while IFS= read -r -d '' script; do
	scripts+=("$script")
done < <(find "$programs" -type f \( -iname '*.ps1' -o -iname '*.psm1' -o -iname '*.psd1' -o -iname '*.ps1xml' \) \
	-print0 | LC_ALL=C sort -z)
# osslsigncode signs PowerShell files from 2.8 on (Debian 12 itself has
# 2.5; its backports, 2.9); an older one would fail only once the
# programs are signed.
if [ "${#scripts[@]}" -gt 0 ]; then
	version=$(osslsigncode --version 2>/dev/null | sed -n '1s/^osslsigncode \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
	read -r major minor <<<"${version:-0 0}"
	if [ "$major" -lt 2 ] || { [ "$major" = 2 ] && [ "$minor" -lt 8 ]; }; then
		echo "sign-release.sh: osslsigncode ${major}.${minor} cannot sign PowerShell files (2.8 or later can), and the release ships ${#scripts[@]}" >&2
		exit 1
	fi
fi
mkdir "$secrets/scripts"
for i in "${!scripts[@]}"; do
	what=${scripts[i]#"$programs"/}
	crlf_script "${scripts[i]}" "$secrets/scripts/$i.${scripts[i]##*.}" "${what//\//\\}" || exit 1
done

# sign IN OUT NAME WHAT: signs IN into OUT, with NAME as the signature's
# description; only a signed file takes OUT's place.
sign() {
	local ext=${2##*.}
	rm -f "$secrets/signed.$ext"
	osslsigncode sign -pkcs12 "$secrets/cert.pfx" "${password[@]}" \
		-h sha256 -n "$3" -ts "$url" \
		-in "$1" -out "$secrets/signed.$ext" >"$secrets/said" 2>&1 || {
		echo "sign-release.sh: $4 could not be signed and timestamped ($url):" >&2
		sed 's/^/    /' "$secrets/said" >&2
		exit 1
	}
	cat "$secrets/signed.$ext" >"$2"
	echo "signed: $4"
}

for arch in x86 x64 arm64; do
	for program in vexlin vexlin-record; do
		exe=$programs/$arch/$program.exe
		sign "$exe" "$exe" "$program" "$arch\\$program.exe"
	done
done

for i in "${!scripts[@]}"; do
	script=${scripts[i]} ext=${scripts[i]##*.}
	what=${script#"$programs"/} what=${what//\//\\} name=$(basename "$script")
	sign "$secrets/scripts/$i.$ext" "$script" "${name%.*}" "$what"
done
