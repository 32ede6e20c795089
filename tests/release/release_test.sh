#!/bin/bash
# The release as the release job makes it, and the check a user runs on
# it. The archive's entries carry one time (the commit's, or
# SOURCE_DATE_EPOCH) and nothing of the builder's, and each program's
# header checksum is its bytes'. Without a certificate the release is
# cpack's, unsigned, and says so; a second run into the same folder makes
# the same files; a password with no certificate is refused. With a
# throwaway certificate and a time-stamping authority on loopback, every
# signature is SHA-256, timestamped and verifies, the password is on no
# command line, the manifests name the download address given, and an
# empty password signs; every PowerShell file the archive ships (the
# recipes' and the module's) is signed and timestamped too, over the text
# it ships with CR LF line ends, the nupkg carries the same signed module,
# and a script Windows would read otherwise than signed is refused, as is
# packaging with signed copies that lack one; an empty or
# unset timestamp address means DigiCert's; with the authority down,
# signing fails. Then a table of releases the check must pass, fail or
# call incomplete.
#
#   release_test.sh SOURCE_DIR PACKAGE_DIR
#
# PACKAGE_DIR is where `cpack --preset windows` left its archive and nupkg.
set -u
source_dir=$1 package=$2
. "$(dirname "$0")/../checks.sh"
release=$source_dir/scripts/release.sh
verify=$source_dir/scripts/verify-release.sh
build=$source_dir/build
name=$(basename "$package"/vexlin-*-windows.zip)
programs="x86/vexlin.exe x86/vexlin-record.exe x64/vexlin.exe x64/vexlin-record.exe
	arm64/vexlin.exe arm64/vexlin-record.exe"
# The PowerShell files the archive ships, by extension as Windows matches
# them; s, how many; m, how many of them are the module's, which its
# nupkg carries too.
scripts=$(unzip -Z1 "$package/$name" | grep -iE '\.(ps1|psm1|psd1|ps1xml)$' | LC_ALL=C sort)
s=$(grep -c . <<<"$scripts")
m=$(grep -c '^Vexlin/' <<<"$scripts")
[ "$s" -gt 0 ] && [ "$m" -gt 0 ] || fail "the archive ships no PowerShell file, or none of the module's"
nupkg_name=$(basename "$package"/Vexlin.*.nupkg)


entries_at "the packaged archive" "$package/$name" \
	"${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct)}"
SOURCE_DATE_EPOCH=1234567891 cpack --preset windows -B "$work/epoch" >/dev/null ||
	fail "cpack with SOURCE_DATE_EPOCH"
entries_at "with SOURCE_DATE_EPOCH set" "$work/epoch/$name" 1234567891

# The header checksum, as osslsigncode computes it, of each built program.
mkdir -p "$work/package" && unzip -q "$package/$name" -d "$work/package"
before=$failures
for program in $programs; do
	said=$(osslsigncode verify -in "$work/package/$program" 2>&1)
	grep -qE '^PE checksum +: [0-9A-F]{8}$' <<<"$said" && ! grep -q '^PE checksum +: 00000000$' <<<"$said" ||
		fail "$program: its header checksum is not its bytes': $(grep -i checksum <<<"$said" | paste -sd ' ')"
done
[ "$failures" != "$before" ] || echo "ok: each program's header checksum is its bytes'"

# Without a certificate; then again, into the same folder.
said=$(AUTHENTICODE_PFX_BASE64='' AUTHENTICODE_PASSWORD='' bash "$release" "$work/unsigned") ||
	fail "unsigned release failed: $said"
grep -q '^signing skipped: no certificate configured' <<<"$said" || fail "it did not say signing was skipped: $said"
grep -q "^release in .*: $name and $nupkg_name, UNSIGNED" <<<"$said" || fail "it did not say the release is unsigned: $said"
unsigned=$work/unsigned/$name
cmp -s "$unsigned" "$package/$name" && cmp -s "$work/unsigned/SHA256SUMS" "$package/SHA256SUMS" &&
	cmp -s "$work/unsigned/$nupkg_name" "$package/$nupkg_name" &&
	diff -r "$work/unsigned/manifests" "$package/manifests" >/dev/null &&
	echo "ok: without a certificate, the archive, nupkg, sums and manifests are cpack's" ||
	fail "without a certificate, the release differs from cpack's"
cp -r "$work/unsigned" "$work/unsigned.first"
said=$(AUTHENTICODE_PFX_BASE64='' bash "$release" "$work/unsigned" 2>&1) &&
	diff -r "$work/unsigned.first" "$work/unsigned" >/dev/null &&
	echo "ok: a second release into the same folder makes the same files" ||
	fail "a second release into the same folder: $said"

said=$(AUTHENTICODE_PFX_BASE64='' AUTHENTICODE_PASSWORD=not-a-secret bash "$release" "$work/refused" 2>&1)
status=$?
[ "$status" = 1 ] && grep -q 'AUTHENTICODE_PASSWORD is set but AUTHENTICODE_PFX_BASE64 is empty' <<<"$said" &&
	[ ! -e "$work/refused" ] &&
	echo "ok: a password with no certificate is refused, and nothing is made" ||
	fail "a password with no certificate: status $status, made '$(ls -d "$work/refused" 2>/dev/null)': $said"

# The throwaway signer, and a time-stamping authority whose certificate
# may only timestamp.
throwaway() {
	openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj "/CN=$2" \
		-addext "extendedKeyUsage=$3" -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
}
throwaway signer "vexlin test signer" codeSigning
throwaway tsa "vexlin test TSA" critical,timeStamping
openssl pkcs12 -export -inkey "$work/signer.key" -in "$work/signer.pem" -passout pass:not-a-secret \
	-out "$work/signer.pfx" 2>/dev/null || fail "no test certificate"
openssl pkcs12 -export -inkey "$work/signer.key" -in "$work/signer.pem" -passout pass: \
	-out "$work/open.pfx" 2>/dev/null || fail "no test certificate with an empty password"
cat "$work/signer.pem" "$work/tsa.pem" >"$work/trusted.pem"
echo 01 >"$work/tsa.serial"
# Like a public authority, it answers SHA-1 requests too: what must be
# SHA-256 is the signer's choice.
cat >"$work/tsa.cnf" <<EOF
[tsa]
default_tsa = test_tsa
[test_tsa]
serial = $work/tsa.serial
signer_cert = $work/tsa.pem
signer_key = $work/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
ess_cert_id_alg = sha256
EOF
/usr/bin/python3 "$source_dir/tests/release/timestamp_authority.py" "$work/tsa.cnf" "$work/tsa.port" \
	"$work/tsa.asked" &
authority=$!
trap 'kill "$authority" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
	[ -s "$work/tsa.port" ] && break
	sleep 0.1
done
# Every signing after this needs the authority: without it, each would
# fail on its own, for a reason none of them names.
if [ ! -s "$work/tsa.port" ]; then
	echo "FAIL: the time-stamping authority (timestamp_authority.py) gave no port within 5 s"
	exit 1
fi
timestamps=http://127.0.0.1:$(cat "$work/tsa.port")
# A machine's proxy is for the outside; the authority is here.
export no_proxy=127.0.0.1${no_proxy:+,$no_proxy} NO_PROXY=127.0.0.1${NO_PROXY:+,$NO_PROXY}

# osslsigncode, as the scripts find it first on PATH: logs each call's
# arguments, gives its version as STAND_IN_VERSION where that is set,
# refuses the command STAND_IN_REFUSES names, runs the rest.
mkdir -p "$work/stand-in"
cat >"$work/stand-in/osslsigncode" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"\${STAND_IN_LOG:-/dev/null}"
if [ "\$1" = --version ] && [ -n "\${STAND_IN_VERSION:-}" ]; then
	echo "osslsigncode \$STAND_IN_VERSION, using:"
	exit 0
fi
if [ "\$1" = "\${STAND_IN_REFUSES:-}" ]; then
	echo "Unable to \$1 (refused by the test's stand-in)" >&2
	exit 1
fi
exec $(command -v osslsigncode) "\$@"
EOF
chmod +x "$work/stand-in/osslsigncode"

url=https://downloads.example.org/vexlin/v-test
PATH=$work/stand-in:$PATH STAND_IN_LOG=$work/signing.log \
AUTHENTICODE_PFX_BASE64=$(base64 -w0 "$work/signer.pfx") AUTHENTICODE_PASSWORD=not-a-secret \
VEXLIN_TIMESTAMP_URL=$timestamps VEXLIN_DOWNLOAD_URL=$url \
	bash "$release" "$work/signed" >"$work/release" 2>&1 || fail "signed release failed: $(cat "$work/release")"
signed=$work/signed/$name
sums=$work/signed/SHA256SUMS
grep -q "^release in .*: $name and $nupkg_name, signed$" "$work/release" && ! grep -q UNSIGNED "$work/release" &&
	echo "ok: the signed release says it is signed" ||
	fail "the signed release's closing line: $(tail -1 "$work/release")"
cmp -s "$signed" "$unsigned" && fail "the signed archive is the unsigned one"
[ "$(grep -c '^sign ' "$work/signing.log")" = $((6 + s)) ] && ! grep -q 'not-a-secret' "$work/signing.log" &&
	echo "ok: six programs and $s PowerShell files signed, the password on no command line" ||
	fail "the signing's command lines: $(cat "$work/signing.log")"
/usr/bin/python3 "$source_dir/tests/release/manifests_test.py" "$source_dir" "$work/signed" >"$work/manifests" &&
	echo "ok: SHA256SUMS and both manifests hash the signed archive" ||
	fail "the signed release's sums or manifests: $(cat "$work/manifests")"
[ "$(grep -rhF "\"url\": \"$url/$name\"" "$work/signed/manifests/scoop" | wc -l)" = 3 ] &&
	[ "$(grep -rhF "InstallerUrl: $url/$name" "$work/signed/manifests/winget" | wc -l)" = 3 ] &&
	! grep -rq example.invalid "$work/signed/manifests" &&
	echo "ok: both manifests give the download address the release was given" ||
	fail "the manifests do not give $url/$name"

# Each signature: SHA-256 throughout, and a countersignature from the
# authority that verifies against its certificate.
mkdir -p "$work/signed.files" && unzip -q "$signed" -d "$work/signed.files"
before=$failures
for program in $programs; do
	osslsigncode verify -CAfile "$work/signer.pem" -TSA-CAfile "$work/tsa.pem" \
		-in "$work/signed.files/$program" >"$work/said" 2>&1 || fail "$program does not verify"
	digests=$(sed -n 's/^.*\(digest algorithm\|Hash Algorithm\) *: *//p' "$work/said" |
		tr A-Z a-z | sort -u | paste -sd ' ')
	grep -q 'Issuer: /CN=vexlin test TSA$' "$work/said" &&
		grep -q '^Timestamp Server Signature verification: ok$' "$work/said" ||
		fail "$program: no countersignature that verifies against the authority's certificate"
	[ "$digests" = sha256 ] && grep -q '^Message digest algorithm *: SHA256$' "$work/said" ||
		fail "$program: digests '$digests'"
	grep -qE '^PE checksum +: [0-9A-F]{8}$' "$work/said" ||
		fail "$program: its header checksum is not its signed bytes': $(grep -i checksum "$work/said" | paste -sd ' ')"
done
[ "$failures" != "$before" ] ||
	echo "ok: each signature is SHA-256 and carries the authority's timestamp, each checksum its signed bytes'"

# FILE with CR LF line ends.
crlf() {
	/usr/bin/python3 -c 'import sys
text = open(sys.argv[1], "rb").read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
sys.stdout.buffer.write(text)' "$1"
}

# Each PowerShell file: signed and timestamped likewise, over the text the
# unsigned archive ships with CR LF line ends, which the signature block
# follows; no line of it ends in LF alone.
mkdir -p "$work/unsigned.files" && unzip -q "$unsigned" -d "$work/unsigned.files"
before=$failures
while IFS= read -r script; do
	file=$work/signed.files/$script
	osslsigncode verify -CAfile "$work/signer.pem" -TSA-CAfile "$work/tsa.pem" -in "$file" >"$work/said" 2>&1 &&
		grep -q 'Issuer: /CN=vexlin test TSA$' "$work/said" &&
		grep -q '^Timestamp Server Signature verification: ok$' "$work/said" &&
		grep -q '^Message digest algorithm *: SHA256$' "$work/said" ||
		fail "$script: its signature or its timestamp does not verify: $(grep -m1 -iE 'mismatch|fail|error|not' "$work/said")"
	crlf "$work/unsigned.files/$script" >"$work/shipped"
	size=$(stat -c %s "$work/shipped")
	# An XML file's signature block is in XML comments.
	case ${script,,} in
	*.ps1xml) begin='\r\n<!-- SIG # Begin signature block -->\r\n' end='<!-- SIG # End signature block -->\r\n' ;;
	*) begin='\r\n# SIG # Begin signature block\r\n' end='# SIG # End signature block\r\n' ;;
	esac
	cmp -s -n "$size" "$work/shipped" "$file" &&
		tail -c +$((size + 1)) "$file" | head -c "$(printf "$begin" | wc -c)" | cmp -s - <(printf "$begin") &&
		tail -c "$(printf "$end" | wc -c)" "$file" | cmp -s - <(printf "$end") ||
		fail "$script is not the shipped text with CR LF line ends and a signature block after it"
	! grep -q $'[^\r]$' "$file" && ! grep -q '^$' "$file" ||
		fail "$script: a line ends in LF alone"
done <<<"$scripts"
[ "$failures" != "$before" ] ||
	echo "ok: each of the $s PowerShell files is signed and timestamped over its shipped text, with CR LF line ends"

# The signed nupkg installs and imports as the unsigned one does (the
# signature blocks and CR LF line ends change nothing PowerShell reads),
# and installs each signed file as it is signed.
pwsh=${VEXLIN_PWSH:-$source_dir/build/tools/pwsh/pwsh}
if [ -x "$pwsh" ]; then
	mkdir -p "$work/signed-home/.config" "$work/signed-home/.local/share" "$work/signed-home/.cache"
	env HOME="$work/signed-home" XDG_CONFIG_HOME="$work/signed-home/.config" XDG_DATA_HOME="$work/signed-home/.local/share" \
		XDG_CACHE_HOME="$work/signed-home/.cache" POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off \
		VEXLIN_SOURCE_DIR="$source_dir" VEXLIN_NUPKG="$work/signed/$nupkg_name" VEXLIN_HOME="$work/signed-home" \
		VEXLIN_PWSH="$pwsh" VEXLIN_PESTER="$source_dir/build/tools/pester" \
		"$pwsh" -NoLogo -NoProfile -NonInteractive -Command '
		Import-Module @(Get-ChildItem $env:VEXLIN_PESTER -Recurse -Filter Pester.psd1)[0].FullName
		$config = New-PesterConfiguration
		$config.Run.Path = "$env:VEXLIN_SOURCE_DIR/tests/release/Module.Install.Tests.ps1"
		$config.Run.PassThru = $true
		$result = Invoke-Pester -Configuration $config
		if ($result.Result -ne "Passed" -or $result.PassedCount -eq 0) { exit 1 }
	' >"$work/said" 2>&1 &&
		echo "ok: the signed nupkg installs with Install-PSResource, and imports by name with its help" ||
		fail "the signed nupkg: $(sed 's/\x1b\[[0-9;]*m//g' "$work/said" | grep -E '\[-\]|Expected|failed' | head -10)"
else
	fail "no pwsh at $pwsh, to install the signed nupkg"
fi

# A certificate whose password is empty.
cp -r "$work/package" "$work/open"
PATH=$work/stand-in:$PATH STAND_IN_LOG=$work/open.log \
AUTHENTICODE_PFX_BASE64=$(base64 -w0 "$work/open.pfx") AUTHENTICODE_PASSWORD='' \
VEXLIN_TIMESTAMP_URL=$timestamps bash "$source_dir/scripts/sign-release.sh" "$work/open" >"$work/said" 2>&1 &&
	osslsigncode verify -CAfile "$work/signer.pem" -TSA-CAfile "$work/tsa.pem" \
		-in "$work/open/arm64/vexlin.exe" >/dev/null 2>&1 &&
	! grep -q -- '-pass' "$work/open.log" &&
	echo "ok: a certificate with an empty password signs" ||
	fail "a certificate with an empty password: $(cat "$work/said")"

# Through release.sh, as the forge runs it: a certificate with an empty
# password, and a timestamp address left empty or unset, which is to mean
# DigiCert's. No outside authority is in reach here, so the one here
# stands in as the HTTP proxy osslsigncode honours, and logs the address
# each request was meant for: an empty address given on would reach it
# too, but log another.
while IFS='|' read -r what pfx password asked; do
	case $asked in
	given) tsa=(VEXLIN_TIMESTAMP_URL="$timestamps") ;;
	empty) tsa=(VEXLIN_TIMESTAMP_URL= http_proxy="$timestamps" HTTP_PROXY="$timestamps") ;;
	unset) tsa=(-u VEXLIN_TIMESTAMP_URL http_proxy="$timestamps" HTTP_PROXY="$timestamps") ;;
	esac
	rm -f "$work/tsa.asked" "$work/forge.log"
	env "${tsa[@]}" PATH="$work/stand-in:$PATH" STAND_IN_LOG="$work/forge.log" \
		AUTHENTICODE_PFX_BASE64="$(base64 -w0 "$work/$pfx")" AUTHENTICODE_PASSWORD="$password" \
		bash "$release" "$work/forge" >"$work/said" 2>&1
	status=$?
	bash "$verify" --ca "$work/trusted.pem" "$work/forge/$name" "$work/forge/SHA256SUMS" >"$work/verified" 2>&1
	verified=$?
	case $asked in
	given) want='^/$' ;;
	*) want='^http://timestamp\.digicert\.com(:80)?/$' ;;
	esac
	if [ "$status" != 0 ] || ! grep -q "^release in .*: $name and $nupkg_name, signed$" "$work/said"; then
		fail "release.sh with $what: status $status: $(cat "$work/said")"
	elif [ "$verified" != 3 ] || ! grep -q "^$((21 + s + m)) passed, 0 failed, 1 not checked$" "$work/verified"; then
		fail "release.sh with $what: the check says (status $verified): $(grep -v '^ok' "$work/verified")"
	elif [ "$(grep -cE "$want" "$work/tsa.asked")" != $((6 + s)) ] || grep -vqE "$want" "$work/tsa.asked"; then
		fail "release.sh with $what: the timestamps were asked of: $(sort -u "$work/tsa.asked" | paste -sd ' ')"
	elif [ -z "$password" ] && grep -qE -- '-(read)?pass' "$work/forge.log"; then
		fail "release.sh with $what: a password was given: $(grep -m1 -- -pass "$work/forge.log")"
	else
		echo "ok: release.sh with $what signs and timestamps every file"
	fi
done <<'EOF'
a certificate whose password is empty|open.pfx||given
an empty timestamp address, DigiCert's|signer.pfx|not-a-secret|empty
no timestamp address, DigiCert's|signer.pfx|not-a-secret|unset
EOF

# The PowerShell files in each encoding Windows reads as it is signed,
# and with either line end: each is signed over its text with CR LF line
# ends, and verifies. NAME | the text | the text signed.
mkdir -p "$work/kinds.cases" && cp -r "$work/package" "$work/kinds"
utf16() { printf '\xff\xfe'; printf "$1" | iconv -f UTF-8 -t UTF-16LE; }
while IFS="|" read -r file text signed_text; do
	eval "$text" >"$work/kinds/examples/fleet/$file"
	eval "$signed_text" >"$work/kinds.cases/$file"
done <<'EOF'
Marked.psm1|printf '\xef\xbb\xbf# caf\xc3\xa9\nfunction f { 1 }\n'|printf '\xef\xbb\xbf# caf\xc3\xa9\r\nfunction f { 1 }\r\n'
Wide.psd1|utf16 '# caf\xc3\xa9\n@{ ModuleVersion = "1.0" }\n'|utf16 '# caf\xc3\xa9\r\n@{ ModuleVersion = "1.0" }\r\n'
CAPITALS.PS1|printf 'Write-Output 1\r\nWrite-Output 2'|printf 'Write-Output 1\r\nWrite-Output 2'
Types.ps1xml|printf '<?xml version="1.0" encoding="utf-8"?>\n<Types></Types>\n'|printf '<?xml version="1.0" encoding="utf-8"?>\r\n<Types></Types>\r\n'
EOF
AUTHENTICODE_PFX_BASE64=$(base64 -w0 "$work/open.pfx") VEXLIN_TIMESTAMP_URL=$timestamps \
	bash "$source_dir/scripts/sign-release.sh" "$work/kinds" >"$work/said" 2>&1 ||
	fail "signing the scripts of each kind: $(cat "$work/said")"
before=$failures
for want in "$work/kinds.cases"/*; do
	file=$work/kinds/examples/fleet/$(basename "$want")
	osslsigncode verify -CAfile "$work/signer.pem" -TSA-CAfile "$work/tsa.pem" -in "$file" >/dev/null 2>&1 ||
		fail "$(basename "$file") does not verify"
	osslsigncode remove-signature -in "$file" -out "$work/bare.${file##*.}" >/dev/null 2>&1 &&
		cmp -s "$work/bare.${file##*.}" "$want" ||
		fail "$(basename "$file") is not signed over its text with CR LF line ends"
	rm -f "$work/bare.${file##*.}"
done
[ "$failures" != "$before" ] ||
	echo "ok: scripts in UTF-8 with a mark, in UTF-16 LE, with CR LF already, in capitals, and a .ps1xml, are signed over CR LF lines"

# A script Windows PowerShell would read otherwise than it is signed is
# refused, before anything is signed.
while IFS='|' read -r what text; do
	rm -rf "$work/misread" && cp -r "$work/package" "$work/misread"
	eval "$text" >"$work/misread/examples/fleet/Misread.ps1"
	rm -rf "$work/misread.before" && cp -r "$work/misread" "$work/misread.before"
	AUTHENTICODE_PFX_BASE64=$(base64 -w0 "$work/open.pfx") VEXLIN_TIMESTAMP_URL=$timestamps \
		bash "$source_dir/scripts/sign-release.sh" "$work/misread" >"$work/said" 2>&1
	status=$?
	[ "$status" = 1 ] && grep -qF 'examples\fleet\Misread.ps1 ' "$work/said" &&
		diff -r "$work/misread.before" "$work/misread" >/dev/null &&
		echo "ok: a script $what is refused, and nothing is signed" ||
		fail "a script $what: status $status, $(cat "$work/said")"
done <<'EOF'
outside ASCII without a byte order mark|printf '# caf\xc3\xa9\n'
in UTF-16 BE|printf '\xfe\xff\0#\0\n'
EOF

# Debian 12's own osslsigncode, 2.5, cannot sign a PowerShell file: said
# before anything is signed.
rm -rf "$work/old-signer" && cp -r "$work/package" "$work/old-signer"
PATH=$work/stand-in:$PATH STAND_IN_VERSION=2.5 AUTHENTICODE_PFX_BASE64=$(base64 -w0 "$work/open.pfx") \
	VEXLIN_TIMESTAMP_URL=$timestamps bash "$source_dir/scripts/sign-release.sh" "$work/old-signer" >"$work/said" 2>&1
status=$?
[ "$status" = 1 ] && grep -q "osslsigncode 2.5 cannot sign PowerShell files (2.8 or later can), and the release ships $s$" "$work/said" &&
	diff -r "$work/package" "$work/old-signer" >/dev/null &&
	echo "ok: an osslsigncode too old for PowerShell files is named, and nothing is signed" ||
	fail "an osslsigncode too old for PowerShell files: status $status, $(cat "$work/said")"

# Packaged as signed, a PowerShell file the signed copies lack stops the
# packaging rather than ship unsigned, the recipes' or the module's:
# what | the folders the signed copies hold besides the programs | the
# file named.
while IFS='|' read -r what folders named; do
	rm -rf "$work/no-scripts" "$work/no-scripts.cpack"
	mkdir -p "$work/no-scripts" && cp -r "$work/package/x86" "$work/package/x64" "$work/package/arm64" "$work/no-scripts/"
	for folder in $folders; do
		mkdir -p "$work/no-scripts/$(dirname "$folder")" && cp -r "$work/package/$folder" "$work/no-scripts/$folder"
	done
	VEXLIN_RELEASE_PROGRAMS=$work/no-scripts cpack --preset windows -B "$work/no-scripts.cpack" >"$work/said" 2>&1
	status=$?
	[ "$status" != 0 ] && grep -q 'VEXLIN_RELEASE_PROGRAMS lacks the signed copy' "$work/said" &&
		tr -d '\n' <"$work/said" | grep -qE "$named" &&
		! ls "$work/no-scripts.cpack"/*.zip "$work/no-scripts.cpack"/*.nupkg >/dev/null 2>&1 &&
		echo "ok: packaged with signed copies lacking $what, the packaging stops" ||
		fail "packaged with signed copies lacking $what: status $status, $(grep -m3 -i 'error\|lacks' "$work/said")"
done <<'EOF'
every script||lacks the signed copy of +(examples/fleet|Vexlin)/[^ ]*\.ps
the module's|examples/fleet|lacks the signed copy of +Vexlin/[^ ]*\.ps
the recipes'|Vexlin|lacks the signed copy of +examples/fleet/[^ ]*\.ps1
EOF

cp -r "$work/package" "$work/lone"
AUTHENTICODE_PFX_BASE64='' AUTHENTICODE_PASSWORD=not-a-secret \
	bash "$source_dir/scripts/sign-release.sh" "$work/lone" >"$work/said" 2>&1
status=$?
[ "$status" = 1 ] && diff -r "$work/package" "$work/lone" >/dev/null &&
	echo "ok: signing with a password and no certificate is refused" ||
	fail "signing with a password and no certificate: status $status, $(cat "$work/said")"

kill "$authority"
wait "$authority" 2>/dev/null
cp -r "$work/package" "$work/down"
AUTHENTICODE_PFX_BASE64=$(base64 -w0 "$work/signer.pfx") AUTHENTICODE_PASSWORD=not-a-secret \
VEXLIN_TIMESTAMP_URL=$timestamps bash "$source_dir/scripts/sign-release.sh" "$work/down" >"$work/said" 2>&1
status=$?
[ "$status" != 0 ] && grep -q 'could not be signed and timestamped' "$work/said" &&
	diff -r "$work/package" "$work/down" >/dev/null &&
	echo "ok: with the authority down, signing fails and leaves the programs as built" ||
	fail "with the authority down: status $status, $(cat "$work/said")"

# The check, on a table of releases. Each fixture sets the check's
# arguments (args) and its environment (with).
repack() { # FOLDER: zips FOLDER/files as FOLDER/$name, with its SHA256SUMS
	(cd "$1/files" && zip -X -q -r "../$name" .) && (cd "$1" && sha256sum "$name" >SHA256SUMS)
}
altered() { # FOLDER: the signed archive's files in FOLDER/files
	mkdir -p "$1" && cp -r "$work/signed.files" "$1/files"
}
with=()
signed_release() { args=(--ca "$work/trusted.pem" "$signed" "$sums" "$build"); }
unsigned_release() { args=(--ca "$work/trusted.pem" "$unsigned" "$work/unsigned/SHA256SUMS" "$build"); }
no_build_dir() { args=(--ca "$work/trusted.pem" "$signed" "$sums"); }
other_ca() { args=(--ca "$work/tsa.pem" "$signed" "$sums"); }
other_tsa() { args=(--ca "$work/signer.pem" "$signed" "$sums" "$build"); }
other_names() {
	local hash
	hash=$(sha256sum "$signed" | cut -d' ' -f1)
	printf '%s  %s\n' "$hash" "$name (1)" "$hash" "old/$name" "$hash" "$name.part" >"$work/other-names"
	printf '%s *%s\n' "$hash" " $name" >>"$work/other-names"
	args=(--ca "$work/trusted.pem" "$signed" "$work/other-names")
}
wrong_sum() {
	printf '%064d  %s\n' 0 "$name" >"$work/wrong-sum"
	args=(--ca "$work/trusted.pem" "$signed" "$work/wrong-sum")
}
missing_program() {
	[ -d "$work/missing" ] || { altered "$work/missing" && rm "$work/missing/files/arm64/vexlin.exe" && repack "$work/missing"; }
	args=(--ca "$work/trusted.pem" "$work/missing/$name" "$work/missing/SHA256SUMS" "$build")
}
missing_tree() {
	mkdir -p "$work/two-trees"
	ln -sfn "$build/win32" "$work/two-trees/win32"
	ln -sfn "$build/win64" "$work/two-trees/win64"
	args=(--ca "$work/trusted.pem" "$signed" "$sums" "$work/two-trees")
}
twice_named() { # a second x64\vexlin.exe, the unsigned one, after the signed one
	if [ ! -d "$work/twice" ]; then
		mkdir -p "$work/twice" && cp "$signed" "$work/twice/$name"
		/usr/bin/python3 -W ignore -c 'import sys, zipfile
zipfile.ZipFile(sys.argv[1], "a").write(sys.argv[2], "X64/vexlin.exe")' "$work/twice/$name" "$build/win64/vexlin.exe"
		(cd "$work/twice" && sha256sum "$name" >SHA256SUMS)
	fi
	args=(--ca "$work/trusted.pem" "$work/twice/$name" "$work/twice/SHA256SUMS" "$build")
}
tampered() {
	local exe=$work/tampered/files/x64/vexlin.exe
	if [ ! -d "$work/tampered" ]; then
		altered "$work/tampered"
		printf '\x90' | dd of="$exe" bs=1 seek=$(($(od -An -tu4 -j60 -N4 "$exe") + 512)) conv=notrunc status=none
		repack "$work/tampered"
	fi
	args=(--ca "$work/trusted.pem" "$work/tampered/$name" "$work/tampered/SHA256SUMS" "$build")
}
untimestamped() {
	local exe=$work/untimestamped/files/x64/vexlin.exe
	altered "$work/untimestamped"
	osslsigncode sign -pkcs12 "$work/open.pfx" -h sha256 -in "$build/win64/vexlin.exe" -out "$exe.new" >/dev/null &&
		mv "$exe.new" "$exe" && repack "$work/untimestamped"
	args=(--ca "$work/trusted.pem" "$work/untimestamped/$name" "$work/untimestamped/SHA256SUMS" "$build")
}
tampered_script() { # one byte of the first recipe's text
	local file=$work/tampered-script/files/$(grep -m1 '^examples/' <<<"$scripts") byte
	if [ ! -d "$work/tampered-script" ]; then
		altered "$work/tampered-script"
		byte=$(od -An -c -j64 -N1 "$file" | tr -d ' ')
		[ "$byte" = A ] && byte=B || byte=A
		printf '%s' "$byte" | dd of="$file" bs=1 seek=64 conv=notrunc status=none
		repack "$work/tampered-script"
	fi
	args=(--ca "$work/trusted.pem" "$work/tampered-script/$name" "$work/tampered-script/SHA256SUMS" "$build")
}
# One byte of the module's Disable-VexlinDevice.ps1, in the archive, the
# nupkg beside it as released.
tampered_module() {
	local file=$work/tampered-module/files/Vexlin/Public/Disable-VexlinDevice.ps1 byte
	if [ ! -d "$work/tampered-module" ]; then
		altered "$work/tampered-module"
		byte=$(od -An -c -j64 -N1 "$file" | tr -d ' ')
		[ "$byte" = A ] && byte=B || byte=A
		printf '%s' "$byte" | dd of="$file" bs=1 seek=64 conv=notrunc status=none
		(cd "$work/tampered-module/files" && zip -X -q -r "../$name" .)
		cp "$work/signed/$nupkg_name" "$work/tampered-module/"
		(cd "$work/tampered-module" && sha256sum "$name" "$nupkg_name" >SHA256SUMS)
	fi
	args=(--ca "$work/trusted.pem" "$work/tampered-module/$name" "$work/tampered-module/SHA256SUMS" "$build")
}
# The same byte in the nupkg's copy, the archive as released, the sums
# made again over both: only the signature, and the archive's copy, show it.
tampered_nupkg() {
	local dir=$work/tampered-nupkg file byte
	if [ ! -d "$dir" ]; then
		mkdir -p "$dir/nupkg" && cp "$signed" "$dir/" && unzip -q "$work/signed/$nupkg_name" -d "$dir/nupkg"
		file=$dir/nupkg/Public/Disable-VexlinDevice.ps1
		byte=$(od -An -c -j64 -N1 "$file" | tr -d ' ')
		[ "$byte" = A ] && byte=B || byte=A
		printf '%s' "$byte" | dd of="$file" bs=1 seek=64 conv=notrunc status=none
		(cd "$dir/nupkg" && zip -X -q -r -nw "../$nupkg_name" .)
		(cd "$dir" && sha256sum "$name" "$nupkg_name" >SHA256SUMS)
	fi
	args=(--ca "$work/trusted.pem" "$dir/$name" "$dir/SHA256SUMS" "$build")
}
# The nupkg as signed, one file of the module taken out or one added,
# the sums made again: only the check of the module, file for file,
# shows it.
changed_nupkg() { # FOLDER COMMAND...: COMMAND run in the unpacked nupkg
	local dir=$1
	shift
	if [ ! -d "$dir" ]; then
		mkdir -p "$dir/nupkg" && cp "$signed" "$dir/" && unzip -q "$work/signed/$nupkg_name" -d "$dir/nupkg" &&
			(cd "$dir/nupkg" && "$@") &&
			(cd "$dir/nupkg" && zip -X -q -r -nw "../$nupkg_name" .) &&
			(cd "$dir" && sha256sum "$name" "$nupkg_name" >SHA256SUMS)
	fi
	args=(--ca "$work/trusted.pem" "$dir/$name" "$dir/SHA256SUMS" "$build")
}
dropped_nupkg() { changed_nupkg "$work/dropped-nupkg" rm en-US/about_Vexlin.help.txt; }
added_nupkg() { changed_nupkg "$work/added-nupkg" cp en-US/about_Vexlin.help.txt en-US/about_VexlinFleet.help.txt; }
missing_nupkg() {
	mkdir -p "$work/missing-nupkg" && cp "$signed" "$sums" "$work/missing-nupkg/"
	args=(--ca "$work/trusted.pem" "$work/missing-nupkg/$name" "$work/missing-nupkg/SHA256SUMS" "$build")
}
old_signer() { signed_release; with=(PATH="$work/stand-in:$PATH" STAND_IN_VERSION=2.5); }
refused_removal() { signed_release; with=(PATH="$work/stand-in:$PATH" STAND_IN_REFUSES=remove-signature); }
refused_removal_unsigned() { unsigned_release; with=(PATH="$work/stand-in:$PATH" STAND_IN_REFUSES=remove-signature); }
no_arguments() { args=(); }
no_sums() { args=("$signed"); }
ca_without_file() { args=(--ca); }
unknown_option() { args=(--ca-file "$work/trusted.pem" "$signed" "$sums"); }
too_many() { args=("$signed" "$sums" "$build" "$build"); }

# what | fixture | status | lines that must be there, ';' between | how
# many passed, failed and were not checked, in terms of s, the PowerShell
# files the archive ships, and m, the module's among them
while IFS='|' read -r what fixture status lines counts; do
	args=() with=()
	"$fixture"
	env "${with[@]}" bash "$verify" "${args[@]}" >"$work/said" 2>&1
	got=$?
	missed=
	IFS=';' read -r -a patterns <<<"$lines"
	if [ -n "$counts" ]; then
		read -r passed failed undone <<<"$counts"
		patterns+=("^$((passed)) passed, $((failed)) failed, $((undone)) not checked$")
	fi
	for pattern in "${patterns[@]}"; do
		grep -qE -- "$pattern" "$work/said" || missed="$missed '$pattern'"
	done
	if [ "$got" != "$status" ] || [ -n "$missed" ]; then
		fail "the check, $what: status $got (expected $status)${missed:+, no line like$missed}"
		sed 's/^/    /' "$work/said"
	else
		echo "ok: the check, $what"
	fi
done <<'EOF'
on the signed release, passes|signed_release|0|^ok: x64\\vexlin.exe: its signature and its timestamp verify$;^ok: arm64\\vexlin-record.exe without its signature is the program .*/winarm64 builds$;^ok: examples\\fleet\\remediation\\Detect-VexlinDevice.ps1: its signature and its timestamp verify$;^ok: examples\\fleet\\Invoke-VexlinFleet.ps1 without its signature is .*/examples/fleet/Invoke-VexlinFleet.ps1 with CR LF line ends$;^ok: Vexlin\\Public\\Disable-VexlinDevice.ps1: its signature and its timestamp verify$;^ok: Vexlin\\Vexlin.psm1 without its signature is .*/powershell/Vexlin/Vexlin.psm1 with CR LF line ends$;^ok: Vexlin\\Vexlin.psd1 without its signature is the manifest .*/cmake/module.cmake writes with CR LF line ends$;^ok: Vexlin\\arm64\\vexlin.exe is arm64\\vexlin.exe$;^ok: Vexlin\.[^ ]+\.nupkg matches its SHA256SUMS$;^ok: Vexlin\.[^ ]+\.nupkg: Vexlin.psd1: its signature and its timestamp verify$;^ok: Vexlin\.[^ ]+\.nupkg: x86\\vexlin.exe: its signature and its timestamp verify$;^ok: Vexlin\.[^ ]+\.nupkg holds the archive's module, file for file$|27+2*s+m 0 0
on an unsigned release, fails each program's and script's signature only|unsigned_release|1|^FAIL: arm64\\vexlin-record.exe is not signed$;^ok: x86\\vexlin.exe \(it carries no signature\) is the program .*/win32 builds$;^FAIL: examples\\fleet\\remediation\\Remediate-VexlinDevice.ps1 is not signed$;^ok: examples\\fleet\\Invoke-VexlinFleet.ps1 \(it carries no signature\) is .*/examples/fleet/Invoke-VexlinFleet.ps1$;^FAIL: Vexlin\\Vexlin.psd1 is not signed$;^ok: Vexlin\\Vexlin.psd1 \(it carries no signature\) is the manifest .*/cmake/module.cmake writes$;^FAIL: Vexlin\.[^ ]+\.nupkg: Vexlin.psm1 is not signed$;^FAIL: Vexlin\.[^ ]+\.nupkg: x64\\vexlin.exe is not signed$|15+s 12+s+m 0
without a build folder, is incomplete|no_build_dir|3|^not checked: the rebuild: no BUILD_DIR given$|21+s+m 0 1
with a build folder lacking one tree and outside a checkout, names what it did not compare|missing_tree|3|^not checked: arm64\\vexlin.exe against the rebuild: .*/winarm64/vexlin.exe is not built$;^not checked: examples\\fleet\\Invoke-VexlinFleet.ps1 against the checkout: .*/examples/fleet/Invoke-VexlinFleet.ps1 is not there$;^not checked: Vexlin\\Vexlin.psm1 against the checkout: .*/powershell/Vexlin/Vexlin.psm1 is not there$;^not checked: Vexlin\\Vexlin.psd1 against the checkout: its cmake/module.cmake could not write the manifest|25+s+m 0 2+s
with an osslsigncode too old to read a script's signature, says so|old_signer|3|^ok: x64\\vexlin.exe: its signature and its timestamp verify$;^not checked: examples\\fleet\\Invoke-VexlinFleet.ps1: its signature: osslsigncode 2.5 reads none on a PowerShell file \(2.8 or later does\)$;^not checked: Vexlin\.[^ ]+\.nupkg: Vexlin.psm1: its signature: osslsigncode 2.5 reads none;^ok: Vexlin\.[^ ]+\.nupkg: x64\\vexlin.exe: its signature and its timestamp verify$|27+s 0 s+m
where osslsigncode cannot take a signature off, says so|refused_removal|3|^not checked: x64\\vexlin.exe against the rebuild: osslsigncode could not take its signature off \(Unable to remove-signature;^not checked: examples\\fleet\\Invoke-VexlinFleet.ps1 against the checkout: osslsigncode could not take its signature off \(Unable to remove-signature|21+s+m 0 6+s
on an unsigned release where removal fails, fails only the signatures|refused_removal_unsigned|1|^FAIL: x64\\vexlin.exe is not signed$|15+s 12+s+m 0
with a SHA256SUMS whose lines name other files, fails the sum|other_names|1|^FAIL: SHA256SUMS names no vexlin-[^ ]+-windows.zip$;^FAIL: SHA256SUMS names no Vexlin\.[^ ]+\.nupkg$|19+s+m 2 1
on an archive its SHA256SUMS does not hash, fails the sum|wrong_sum|1|^FAIL: vexlin-[^ ]+-windows.zip does not match its SHA256SUMS|19+s+m 2 1
on an archive missing one program, fails it by name|missing_program|1|^FAIL: arm64\\vexlin.exe is not in the archive$|16+2*s 1 0
on an archive naming one program twice, fails it|twice_named|1|^FAIL: vexlin-[^ ]+-windows.zip holds x64/vexlin.exe more than once|1 1 0
on a program altered after signing, fails it by name, and the module's copy beside it|tampered|1|^FAIL: x64\\vexlin.exe: its signature does not verify;^FAIL: x64\\vexlin.exe without its signature differs from;^FAIL: Vexlin\\x64\\vexlin.exe differs from x64\\vexlin.exe$|16+2*s 3 0
on a script altered after signing, fails it by name|tampered_script|1|^FAIL: examples\\[^ ]+: its signature does not verify;^FAIL: examples\\[^ ]+ without its signature differs from .* with CR LF line ends$|17+2*s 2 0
on a module file altered after signing, fails it by name, and the nupkg as another module|tampered_module|1|^FAIL: Vexlin\\Public\\Disable-VexlinDevice.ps1: its signature does not verify;^FAIL: Vexlin\\Public\\Disable-VexlinDevice.ps1 without its signature differs from .*/powershell/Vexlin/Public/Disable-VexlinDevice.ps1 with CR LF line ends$;^FAIL: Vexlin\.[^ ]+\.nupkg is not the archive's module: it differs in Public/Disable-VexlinDevice.ps1$|24+2*s+m 3 0
on a file of the nupkg altered after signing, fails it by name|tampered_nupkg|1|^FAIL: Vexlin\.[^ ]+\.nupkg: Public\\Disable-VexlinDevice.ps1: its signature does not verify;^FAIL: Vexlin\.[^ ]+\.nupkg is not the archive's module: it differs in Public/Disable-VexlinDevice.ps1$|25+2*s+m 2 0
on a nupkg without one of the module's files, fails it by name|dropped_nupkg|1|^FAIL: Vexlin\.[^ ]+\.nupkg is not the archive's module: it lacks en-US/about_Vexlin\.help\.txt|26+2*s+m 1 0
on a nupkg with a file the module has not, fails it by name|added_nupkg|1|^FAIL: Vexlin\.[^ ]+\.nupkg is not the archive's module: it adds en-US/about_VexlinFleet\.help\.txt|26+2*s+m 1 0
with the nupkg SHA256SUMS names missing, says it was not checked|missing_nupkg|3|^not checked: Vexlin\.[^ ]+\.nupkg: SHA256SUMS names it, and it is not beside vexlin-[^ ]+-windows.zip$|19+2*s 0 1
on a signature without a timestamp, fails it|untimestamped|1|^FAIL: x64\\vexlin.exe: its signature carries no timestamp$|17+2*s 2 0
against another signer, fails each signature|other_ca|1|^FAIL: x64\\vexlin.exe: its signature does not verify;^FAIL: examples\\fleet\\Invoke-VexlinFleet.ps1: its signature does not verify;^FAIL: Vexlin\.[^ ]+\.nupkg: Vexlin.psd1: its signature does not verify|9 12+s+m 1
against another time-stamping authority, fails each timestamp|other_tsa|1|^FAIL: x64\\vexlin.exe: its signature verifies, its timestamp does not$;^FAIL: examples\\fleet\\Invoke-VexlinFleet.ps1: its signature verifies, its timestamp does not$;^FAIL: Vexlin\.[^ ]+\.nupkg: Vexlin.psm1: its signature verifies, its timestamp does not$|15+s 12+s+m 0
with no arguments, shows its usage|no_arguments|2|^usage: verify-release.sh|
with no SHA256SUMS, shows its usage|no_sums|2|^usage: verify-release.sh|
with --ca and nothing after it, shows its usage|ca_without_file|2|^usage: verify-release.sh|
with an unknown option, shows its usage|unknown_option|2|^usage: verify-release.sh|
with four arguments, shows its usage|too_many|2|^usage: verify-release.sh|
EOF

finish "the release signs and timestamps its programs and PowerShell files before it packages them, and the check catches what it should"
