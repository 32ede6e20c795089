#!/bin/bash
# The faults of a computer's link, set in its own network namespace with
# nftables, on its interface eth0 (netdev ingress and egress: the wire
# itself, so that nothing above it, sshd's writes included, sees an error,
# as on a cable cut elsewhere).
#
#   netns_fault.sh NAMESPACE cut            nothing passes from now on
#   netns_fault.sh NAMESPACE loss PERCENT   PERCENT of the frames each way are lost
#   netns_fault.sh NAMESPACE quota BYTES    the computer receives BYTES, then nothing
#   netns_fault.sh NAMESPACE clear          the link as it was
#   netns_fault.sh NAMESPACE dropped        how many frames the faults have dropped
#   netns_fault.sh NAMESPACE cut-on PROGRAM [SECONDS]
#       waits (up to SECONDS, 120 by default) for a process named PROGRAM
#       in the namespace, then cuts; prints the time of the cut (seconds
#       since the epoch) and exits 0, or 1 where none came.
set -u
ns=$1
what=$2
nft_in() {
	ip netns exec "$ns" nft -f - <<-EOF
		table netdev vexlin_fault
		delete table netdev vexlin_fault
		table netdev vexlin_fault {
			chain ingress { type filter hook ingress device "eth0" priority 0; policy accept; }
			chain egress { type filter hook egress device "eth0" priority 0; policy accept; }
		}
		$*
	EOF
}

case $what in
cut) nft_in 'add rule netdev vexlin_fault ingress counter drop
add rule netdev vexlin_fault egress counter drop' ;;
loss)
	[[ ${3:-} =~ ^[0-9]+$ ]] || { echo "netns_fault.sh: loss takes a whole percentage" >&2; exit 2; }
	nft_in "add rule netdev vexlin_fault ingress numgen random mod 100 < $3 counter drop
add rule netdev vexlin_fault egress numgen random mod 100 < $3 counter drop" ;;
quota)
	[[ ${3:-} =~ ^[0-9]+$ ]] || { echo "netns_fault.sh: quota takes a count of bytes" >&2; exit 2; }
	nft_in "add rule netdev vexlin_fault ingress quota over $3 bytes counter drop" ;;
clear) nft_in '' ;;
dropped)
	ip netns exec "$ns" nft list table netdev vexlin_fault |
		awk '{ for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1) } END { print n + 0 }' ;;
cut-on)
	program=${3:?netns_fault.sh: cut-on takes the name of a program}
	limit=$(($(date +%s) + ${4:-120}))
	while [ "$(date +%s)" -lt "$limit" ]; do
		for pid in $(ip netns pids "$ns" 2>/dev/null); do
			# (comm holds at most 15 characters of the name.)
			if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "${program:0:15}" ]; then
				"$0" "$ns" cut || exit 1
				date +%s.%N
				exit 0
			fi
		done
		sleep 0.05
	done
	echo "netns_fault.sh: no $program in $ns within ${4:-120} s" >&2
	exit 1 ;;
*) echo "netns_fault.sh: unknown fault '$what'" >&2; exit 2 ;;
esac
