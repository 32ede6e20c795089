# What the shell tests share: a scratch folder, $work, removed on exit;
# fail, which reports a failed check and counts it; finish; entries_at,
# the times and extra fields of a zip's entries; and, for the
# Wine tests, wine_setupapi, which runs a command over Wine's own SetupAPI
# even where the prefix gives the program the simulated one.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

wine_setupapi() {
	WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}setupapi=b" "$@"
}

# entries_at WHAT ZIP TIME: each entry of ZIP at TIME (Info-ZIP stores it
# rounded up to even seconds, in UTC as it zips), and none with extra
# fields, which would carry the builder's user and group and other times.
entries_at() {
	local what=$1 archive=$2 time=$3 want times extras
	want=$(TZ=UTC0 date -d "@$(((time + 1) / 2 * 2))" +%Y%m%d.%H%M%S)
	times=$(TZ=UTC0 zipinfo -T -s "$archive" | awk '/^[-d]/ { print $7 }' | sort -u)
	extras=$(zipinfo -v "$archive" | sed -n 's/^ *length of extra field: *//p' | sort -u)
	[ "$times" = "$want" ] && [ "$extras" = "0 bytes" ] &&
		echo "ok: $what: every entry at $want, none with extra fields" ||
		fail "$what: entry times '$times' (expected $want), extra fields '$extras'"
}

# Ends the script: status 1 if a check failed, else the line "ok: WHAT".
finish() {
	[ "$failures" -eq 0 ] || exit 1
	echo "ok: $*"
}
