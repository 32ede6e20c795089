#!/bin/bash
# Runs the Windows program under Wine, over Wine's own SetupAPI, and checks
# what a script would see: exit status, the exact bytes on standard error,
# nothing on standard output.
#
#   wine_test.sh CASE EXE LIST_PRESENT VERSION
set -u

case_name=$1 exe=$2 list=$3 version=$4
. "$(dirname "$0")/../checks.sh"

# run ARGS...: sets status, and leaves the streams in $work/out and $work/err.
run() {
	wine_setupapi wine "$exe" "$@" >"$work/out" 2>"$work/err" </dev/null
	status=$?
	if [ -s "$work/out" ]; then
		fail "standard output not empty for: $*"
	fi
}

# expect STATUS TEXT ARGS...: TEXT as printf writes it, lines ending in CR LF.
expect() {
	local want_status=$1 want=$2
	shift 2
	run "$@"
	printf "$want" >"$work/want"
	if [ "$status" != "$want_status" ]; then
		fail "status $status, expected $want_status, for: $*"
	fi
	if ! cmp -s "$work/err" "$work/want"; then
		fail "standard error for: $*"
		echo "  got:"; od -c "$work/err" | sed 's/^/    /'
		echo "  expected:"; od -c "$work/want" | sed 's/^/    /'
	fi
}

present_ids() {
	wine_setupapi wine "$list" </dev/null | tr -d '\r'
}

usage="vexlin $version - enables or disables a device by its instance ID (c) the vexlin authors\r\nUsage: vexlin a/d \"Device_Instance_ID\"\r\n"
not_found='Device not found\r\n'

case $case_name in
usage)
	expect 0 "$usage"
	expect 0 "$usage" a
	expect 0 "$usage" A 'ROOT\WINE\WINEBUS'
	expect 0 "$usage" d 'ROOT\WINE\WINEBUS' extra
	expect 0 "$usage" '' 'ROOT\WINE\WINEBUS'
	;;
no-match)
	expect 1 "$not_found" d 'ROOT\NO_SUCH_DEVICE\0000'
	expect 1 "$not_found" a 'ROOT\NO_SUCH_DEVICE\0000'
	;;
case-only)
	mapfile -t ids < <(present_ids)
	[ "${#ids[@]}" -gt 0 ] || fail "Wine reports no present device"
	for id in "${ids[@]}"; do
		other=$(printf '%s' "$id" | tr 'A-Za-z' 'a-zA-Z')
		[ "$other" != "$id" ] || continue
		expect 1 "$not_found" d "$other"
	done
	;;
present)
	# Whatever Wine does with the change, the answer must be consistent:
	# success is silent or asks for a restart, and a failed step is
	# always followed by "Device not found" and status 1.
	mapfile -t ids < <(present_ids)
	[ "${#ids[@]}" -gt 0 ] || fail "Wine reports no present device"
	for id in "${ids[@]}"; do
		for action in d a; do
			run "$action" "$id"
			err=$(od -An -c "$work/err" | tr -s ' \n' ' ')
			echo "$action $id: status $status, standard error:$err"
			case "$status:$(tr -d '\r' <"$work/err" | paste -sd '|')" in
			0:|0:SetClassInstallParams) ;;
			"1:Error: EnumDeviceInfo|Device not found") ;;
			"1:SetClassInstallParams ("[123]")|Device not found") ;;
			*) fail "inconsistent answer for $action $id" ;;
			esac
			lf=$(tr -cd '\n' <"$work/err" | wc -c)
			cr=$(tr -cd '\r' <"$work/err" | wc -c)
			crlf=$(grep -c $'\r$' "$work/err")
			if [ "$lf" != "$cr" ] || [ "$cr" != "$crlf" ]; then
				fail "a line not ending in CR LF for $action $id"
			fi
		done
	done
	;;
*)
	fail "no such case: $case_name"
	;;
esac

finish "$case_name"
