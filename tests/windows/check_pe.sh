#!/bin/bash
# Checks the built program's headers: its processor, what it imports, its
# subsystem, its hardening, its resources and its size.
#
#   check_pe.sh OBJDUMP EXE x86|x64|arm64
set -u
objdump=$1 exe=$2 processor=$3
case $processor in
x86) machine=014c bits=32 ;;
x64) machine=8664 bits=64 ;;
arm64) machine=aa64 bits=64 ;;
*) echo "check_pe.sh: unknown processor '$processor'" >&2; exit 2 ;;
esac
failures=0
fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

headers=$("$objdump" -p "$exe") || { echo "FAIL: $objdump -p $exe"; exit 1; }

# The machine field of the COFF header, which follows the "PE\0\0" that
# the DOS header's last field points to.
pe=$(od -An -tu4 -j60 -N4 "$exe" | tr -d ' ')
signature=$(od -An -c -j"$pe" -N4 "$exe" | tr -d ' ')
found=$(od -An -tx2 -j$((pe + 4)) -N2 "$exe" | tr -d ' ')
[ "$signature" = 'PE\0\0' ] || fail "no PE signature"
[ "$found" = "$machine" ] || fail "machine 0x$found, expected 0x$machine ($processor)"

dlls=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | sort | paste -sd ' ')
[ "$dlls" = "KERNEL32.dll SETUPAPI.dll msvcrt.dll" ] ||
	fail "imports from: $dlls"
# CM_Get_Device_IDA must come from SETUPAPI.dll, not CFGMGR32.dll.
awk '/DLL Name:/ { dll = $3 } /CM_Get_Device_IDA/ { print dll }' <<<"$headers" |
	grep -qx SETUPAPI.dll || fail "CM_Get_Device_IDA not imported from SETUPAPI.dll"

grep -q 'Subsystem\s*00000003\s*(Windows CUI)' <<<"$headers" ||
	fail "not a console program"
flags="DYNAMIC_BASE NX_COMPAT"
[ "$bits" = 64 ] && flags="$flags HIGH_ENTROPY_VA"
for flag in $flags; do
	grep -qw "$flag" <<<"$headers" || fail "$flag not set"
done
grep -q 'Time/Date\s*Thu Jan  1 00:00:00 1970' <<<"$headers" ||
	fail "a build timestamp in the header"

strings -a "$exe" | grep -q 'level="asInvoker" uiAccess="false"' ||
	fail "no manifest asking for asInvoker"
strings -a -el "$exe" | grep -qx 'FileVersion' || fail "no version resource"
if "$objdump" -h "$exe" | grep -q '\.debug'; then
	fail "not stripped"
fi

# The header's checksum, which a signature's removal restores: it must be
# the one the program's bytes give.
copy=$(mktemp)
cp "$exe" "$copy"
sh "$(dirname "$0")/../../cmake/pe_checksum.sh" "$copy"
cmp -s "$exe" "$copy" || fail "the header's checksum is not the file's"
rm -f "$copy"

size=$(stat -c %s "$exe")
[ "$size" -le 65536 ] || fail "$size bytes, more than 64 KiB"

[ "$failures" -eq 0 ] || exit 1
echo "ok: $exe, $processor, $size bytes, imports $dlls"
