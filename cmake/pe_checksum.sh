#!/bin/sh
# Writes the PE checksum into a linked program's header, as Windows'
# linkers do for a release build and lld 14 cannot: a signature's
# removal restores that field, and the program must be, byte for byte,
# what its signature was put on.
#
#   pe_checksum.sh EXE
set -eu
exe=$1
pe=$(od -An -tu4 -j60 -N4 "$exe" | tr -d ' ')
field=$((pe + 88))
size=$(wc -c <"$exe")
# The 16-bit little-endian words of the file, the field itself as zero,
# summed with the carries folded back in, plus the file's length.
sum=$(od -An -v -tu1 "$exe" | awk -v field="$field" -v size="$size" '
	{ for (i = 1; i <= NF; i++) {
		if (n >= field && n < field + 4) $i = 0
		if (n % 2 == 0) low = $i
		else { sum += low + 256 * $i; if (sum > 65535) sum = sum % 65536 + int(sum / 65536) }
		n++
	} }
	END {
		if (n % 2 == 1) { sum += low; if (sum > 65535) sum = sum % 65536 + int(sum / 65536) }
		printf "%d\n", sum + size
	}')
printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((sum & 255)) $((sum >> 8 & 255)) \
	$((sum >> 16 & 255)) $((sum >> 24 & 255)))" |
	dd of="$exe" bs=1 seek="$field" conv=notrunc status=none
