#!/bin/bash
# Checks a downloaded release: the archive against its SHA256SUMS, the
# Authenticode signature and its timestamp of each program and of each
# PowerShell file it ships, and, given the build/ folder of a checkout of
# the same tag, that each program with its signature taken off is byte
# for byte the program that checkout builds, and each PowerShell file the
# checkout's own (in a signed release, with the CR LF line ends it is
# signed with; the module's manifest as that checkout's cmake/module.cmake
# writes it, with the address the shipped one gives). The module's
# programs must be the archive's own. The module's nupkg,
# Vexlin.VERSION.nupkg, is checked when it lies beside the archive: its
# sum, the signature of each program and PowerShell file in it, and that
# it holds the archive's module file for file; when SHA256SUMS names it
# and it is not there, that is said.
#
#   verify-release.sh [--ca FILE] ARCHIVE SHA256SUMS [BUILD_DIR]
#
# --ca names the certificates a signature and its timestamp must chain to
# (by default the system's CA bundle). Says which checks passed, which
# failed and which could not be done. Exit status:
#   0  every check was done, and passed
#   1  a check failed
#   2  it was called wrongly
#   3  none failed, but some could not be done (the "not checked" lines)
set -u
usage() {
	echo "usage: verify-release.sh [--ca FILE] ARCHIVE SHA256SUMS [BUILD_DIR]" >&2
	exit 2
}
ca=/etc/ssl/certs/ca-certificates.crt
if [ "${1:-}" = --ca ]; then
	[ $# -ge 2 ] && [ -n "$2" ] || usage
	ca=$2
	shift 2
fi
[ $# -ge 2 ] && [ $# -le 3 ] || usage
for arg; do
	case $arg in -*) usage ;; esac
done
archive=$1 sums=$2 build=${3:-}
# The checkout that build/ folder is in: its recipes are the ones shipped.
checkout=
[ -z "$build" ] || checkout=$(cd "$build/.." 2>/dev/null && pwd) || checkout=

failed=0 passed=0 undone=0
pass() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
undone() { echo "not checked: $*"; undone=$((undone + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$archive")
# The module's package of the same release, beside the archive.
nupkg_name=
[[ $name =~ ^vexlin-(.+)-windows\.zip$ ]] && nupkg_name=Vexlin.${BASH_REMATCH[1]}.nupkg
nupkg=$(dirname "$archive")/$nupkg_name

# The hashes SHA256SUMS gives for exactly NAME, in the form sha256sum
# writes: the hash, a blank, then a blank or '*', then the name.
sums_for() {
	local line
	while IFS= read -r line || [ -n "$line" ]; do
		[[ $line =~ ^([0-9A-Fa-f]{64})\ [\ *](.*)$ ]] || continue
		[ "${BASH_REMATCH[2]}" = "$1" ] && echo "${BASH_REMATCH[1],,}"
	done <"$sums"
}

check_sum() { # [FILE NAME]: the archive, by default
	local archive=${1:-$archive} name=${2:-$name} have want=
	have=$(sha256sum "$archive" 2>/dev/null | cut -d' ' -f1)
	[ -r "$sums" ] && want=$(sums_for "$name" | sort -u)
	if [ -z "$have" ]; then
		fail "$archive cannot be read"
	elif [ ! -r "$sums" ]; then
		fail "$sums cannot be read"
	elif [ -z "$want" ]; then
		fail "SHA256SUMS names no $name"
	elif [ "$want" = "$have" ]; then
		pass "$name matches its SHA256SUMS"
	else
		fail "$name does not match its SHA256SUMS ($have, expected $(paste -sd ' ' <<<"$want"))"
	fi
}

# Whether a program carries a signature: the size of the certificate
# table, the fifth data directory of its optional header.
carries_signature() {
	local pe magic dirs size
	pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
	magic=$(od -An -tx2 -j$((pe + 24)) -N2 "$1" | tr -d ' ')
	case $magic in
	010b) dirs=$((pe + 24 + 96)) ;;
	020b) dirs=$((pe + 24 + 112)) ;;
	*) return 1 ;;
	esac
	size=$(od -An -tu4 -j$((dirs + 4 * 8 + 4)) -N4 "$1" | tr -d ' ')
	[ "${size:-0}" -gt 0 ]
}

check_signature() {
	local exe=$1 what=$2 said=$work/verify
	if ! osslsigncode verify -CAfile "$ca" -TSA-CAfile "$ca" -in "$exe" >"$said" 2>&1; then
		if grep -q "No signature found" "$said"; then
			fail "$what is not signed"
		else
			fail "$what: its signature does not verify ($(grep -m1 -i -E 'mismatch|fail|error' "$said"))"
		fi
	# A signature verifies now even when its timestamp does not: it then
	# stops verifying when the signer's certificate expires.
	elif grep -q "^Timestamp is not available" "$said"; then
		fail "$what: its signature carries no timestamp"
	elif grep -q "^Timestamp Server Signature verification: failed" "$said" ||
		! grep -q "^Timestamp Server Signature verification: ok" "$said"; then
		fail "$what: its signature verifies, its timestamp does not"
	else
		pass "$what: its signature and its timestamp verify"
	fi
}

check_rebuild() {
	local exe=$1 what=$2 tree=$3 program=$4 built=$build/$3/$4 bare how
	if [ ! -f "$built" ]; then
		undone "$what against the rebuild: $built is not built"
		return
	fi
	if ! carries_signature "$exe"; then
		bare=$exe how="(it carries no signature)"
	elif ! command -v osslsigncode >/dev/null; then
		undone "$what against the rebuild: osslsigncode is missing, to take its signature off"
		return
	elif ! osslsigncode remove-signature -in "$exe" -out "$work/bare.exe" >"$work/remove" 2>&1; then
		undone "$what against the rebuild: osslsigncode could not take its signature off ($(grep -m1 -v '^$' "$work/remove"))"
		rm -f "$work/bare.exe"
		return
	else
		bare=$work/bare.exe how="without its signature"
	fi
	if cmp -s "$bare" "$built"; then
		pass "$what $how is the program $build/$tree builds"
	else
		fail "$what $how differs from $built"
	fi
	rm -f "$work/bare.exe"
}

# Whether a PowerShell file carries a signature block, in its text as
# UTF-8 or UTF-16 LE.
carries_script_signature() {
	grep -aqF 'SIG # Begin signature block' "$1" ||
		iconv -f UTF-16LE -t UTF-8 "$1" 2>/dev/null | grep -aqF 'SIG # Begin signature block'
}

# The checkout's file as a signed release ships it: with CR LF line ends.
crlf() {
	case $(head -c2 "$1" | od -An -tx1 | tr -d ' \n') in
	fffe) iconv -f UTF-16LE -t UTF-8 "$1" | perl -pe 's/\r?\n\z/\r\n/' | iconv -f UTF-8 -t UTF-16LE ;;
	*) perl -pe 's/\r?\n\z/\r\n/' "$1" ;;
	esac
}

# The checkout's module manifest as its cmake/module.cmake writes it, with
# the address the shipped manifest FILE gives, in $work/module/Vexlin.
module_manifest() {
	local url
	rm -rf "$work/module"
	url=$(sed -n "s/^ *ProjectUri *= *'\([^']*\)'.*/\1/p" "$1" | tr -d '\r' | head -1)
	cmake -DSOURCE_DIR="$checkout" -DOUT_DIR="$work/module" -DPROJECT_URL="$url" \
		-P "$checkout/cmake/module.cmake" >"$work/layout" 2>&1
}

check_source() {
	local file=$1 what=$2 source=$checkout/$3 bare how as=
	# The module's files come from powershell/Vexlin, its manifest from
	# the template there.
	case $3 in
	Vexlin/Vexlin.psd1) source=$work/module/Vexlin/Vexlin.psd1 ;;
	Vexlin/*) source=$checkout/powershell/$3 ;;
	esac
	if [ -z "$checkout" ]; then
		undone "$what against the checkout: $build is not a folder"
		return
	elif [ "$3" = Vexlin/Vexlin.psd1 ] && ! command -v cmake >/dev/null; then
		undone "$what against the checkout: cmake is missing, to write the manifest"
		return
	elif [ "$3" = Vexlin/Vexlin.psd1 ] && ! module_manifest "$file"; then
		undone "$what against the checkout: its cmake/module.cmake could not write the manifest ($(grep -m1 -v '^$' "$work/layout"))"
		return
	elif [ ! -f "$source" ]; then
		undone "$what against the checkout: $source is not there"
		return
	fi
	if ! carries_script_signature "$file"; then
		bare=$file how="(it carries no signature)"
		cp "$source" "$work/source"
	elif ! command -v osslsigncode >/dev/null; then
		undone "$what against the checkout: osslsigncode is missing, to take its signature off"
		return
	elif ! osslsigncode remove-signature -in "$file" -out "$work/bare.${file##*.}" >"$work/remove" 2>&1; then
		undone "$what against the checkout: osslsigncode could not take its signature off ($(grep -m1 -v '^$' "$work/remove"))"
		rm -f "$work/bare.${file##*.}"
		return
	else
		bare=$work/bare.${file##*.} how="without its signature" as=" with CR LF line ends"
		crlf "$source" >"$work/source"
	fi
	# The manifest is named as the checkout makes it.
	[ "$3" = Vexlin/Vexlin.psd1 ] && source="the manifest $checkout/cmake/module.cmake writes"
	if cmp -s "$bare" "$work/source"; then
		pass "$what $how is $source$as"
	else
		fail "$what $how differs from $source$as"
	fi
	rm -rf "$work/bare.${file##*.}" "$work/source" "$work/module"
}

check_programs() {
	local pair arch tree program exe what
	signer=yes version= major= minor=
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
			[ -z "$signer" ] || check_signature "$exe" "$what"
			[ -z "$build" ] || check_rebuild "$exe" "$what" "$tree" "$program"
		done
	done
	# The PowerShell files, found as Windows matches their names: by
	# extension, in any letter case. osslsigncode reads their signatures
	# from 2.8 on.
	scripts=$signer
	if [ -n "$signer" ]; then
		version=$(osslsigncode --version 2>/dev/null | sed -n '1s/^osslsigncode \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
		read -r major minor <<<"${version:-0 0}"
		[ "$major" -gt 2 ] || { [ "$major" = 2 ] && [ "$minor" -ge 8 ]; } || scripts=
	fi
	while IFS= read -r -d '' file; do
		file=${file#./} what=${file//\//\\}
		if [ -n "$signer" ] && [ -z "$scripts" ]; then
			undone "$what: its signature: osslsigncode ${major}.${minor} reads none on a PowerShell file (2.8 or later does)"
		fi
		[ -z "$scripts" ] || check_signature "$work/archive/$file" "$what"
		[ -z "$build" ] || check_source "$work/archive/$file" "$what" "$file"
	done < <(cd "$work/archive" && find . -type f \( -iname '*.ps1' -o -iname '*.psm1' -o -iname '*.psd1' \
		-o -iname '*.ps1xml' \) -print0 | LC_ALL=C sort -z)
	# The module runs the programs it carries: they are to be the ones
	# checked above.
	for arch in x64 arm64 x86; do
		for program in vexlin.exe vexlin-record.exe; do
			what="Vexlin\\$arch\\$program"
			if [ ! -f "$work/archive/Vexlin/$arch/$program" ]; then
				fail "$what is not in the archive"
			elif [ ! -f "$work/archive/$arch/$program" ]; then
				: # failed above
			elif cmp -s "$work/archive/Vexlin/$arch/$program" "$work/archive/$arch/$program"; then
				pass "$what is $arch\\$program"
			else
				fail "$what differs from $arch\\$program"
			fi
		done
	done
}

# The nupkg: its sum, its programs' and PowerShell files' signatures, and
# the archive's module in it, file for file; what PSResourceGet adds
# (the .nuspec, [Content_Types].xml, _rels/, package/) aside.
check_nupkg() {
	local file what missing extra differ
	if [ ! -f "$nupkg" ]; then
		[ -z "$(sums_for "$nupkg_name" 2>/dev/null)" ] ||
			undone "$nupkg_name: SHA256SUMS names it, and it is not beside $name"
		return
	fi
	check_sum "$nupkg" "$nupkg_name"
	if [ -n "$(unzip -Z1 "$nupkg" 2>/dev/null | tr 'A-Z\\' 'a-z/' | LC_ALL=C sort | uniq -d)" ]; then
		fail "$nupkg_name holds a file more than once: which one an installer takes depends on it"
		return
	elif ! unzip -q "$nupkg" -d "$work/nupkg" </dev/null 2>"$work/unzip"; then
		fail "$nupkg_name cannot be unpacked: $(head -1 "$work/unzip")"
		return
	fi
	if [ -n "$signer" ]; then
		while IFS= read -r -d '' file; do
			file=${file#./} what="$nupkg_name: ${file//\//\\}"
			case ${file,,} in
			*.exe) check_signature "$work/nupkg/$file" "$what" ;;
			*)
				if [ -n "$scripts" ]; then
					check_signature "$work/nupkg/$file" "$what"
				else
					undone "$what: its signature: osslsigncode ${major}.${minor} reads none on a PowerShell file (2.8 or later does)"
				fi ;;
			esac
		done < <(cd "$work/nupkg" && find . -type f \( -iname '*.ps1' -o -iname '*.psm1' -o -iname '*.psd1' \
			-o -iname '*.ps1xml' -o -iname '*.exe' \) -print0 | LC_ALL=C sort -z)
	fi
	module_files() {
		(cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
	}
	missing=$(LC_ALL=C comm -23 <(module_files "$work/archive/Vexlin") <(module_files "$work/nupkg" |
		grep -vE '^(\[Content_Types\]\.xml|_rels/.*|package/.*|Vexlin\.nuspec)$') | paste -sd ' ')
	extra=$(LC_ALL=C comm -13 <(module_files "$work/archive/Vexlin") <(module_files "$work/nupkg" |
		grep -vE '^(\[Content_Types\]\.xml|_rels/.*|package/.*|Vexlin\.nuspec)$') | paste -sd ' ')
	differ=
	while IFS= read -r file; do
		[ -f "$work/nupkg/$file" ] && ! cmp -s "$work/archive/Vexlin/$file" "$work/nupkg/$file" &&
			differ="$differ $file"
	done < <(module_files "$work/archive/Vexlin")
	if [ -z "$missing$extra$differ" ]; then
		pass "$nupkg_name holds the archive's module, file for file"
	else
		fail "$nupkg_name is not the archive's module:${missing:+ it lacks $missing;}${extra:+ it adds $extra;}${differ:+ it differs in$differ}"
	fi
}

# The entries named more than once, as Windows compares names.
twice() {
	unzip -Z1 "$archive" 2>/dev/null | tr 'A-Z\\' 'a-z/' | LC_ALL=C sort | uniq -d | paste -sd ' '
}

check_sum
if ! command -v unzip >/dev/null; then
	undone "the programs: unzip is missing"
elif [ -n "$(twice)" ]; then
	fail "$name holds $(twice) more than once: which one a user gets depends on the unpacker"
elif ! unzip -q "$archive" -d "$work/archive" </dev/null 2>"$work/unzip"; then
	fail "$name cannot be unpacked: $(head -1 "$work/unzip")"
else
	check_programs
	check_nupkg
fi

echo "$passed passed, $failed failed, $undone not checked"
[ "$failed" -eq 0 ] || exit 1
[ "$undone" -eq 0 ] || exit 3
