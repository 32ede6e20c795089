# What the shell tests share: a scratch folder, $work, removed on exit;
# fail, which reports a failed check and counts it; finish; and, for the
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

# Ends the script: status 1 if a check failed, else the line "ok: WHAT".
finish() {
	[ "$failures" -eq 0 ] || exit 1
	echo "ok: $*"
}
