# A fleet of computers each in a network namespace of its own, sourced by
# netns_fleet.sh and the fleet benchmark at scale: the computers of
# loopback.sh (an sshd hosting PowerShell, its own simulated machine),
# each at an address of its own on a bridge, and the controller (the pwsh
# that drives them) in a namespace of its own on the same bridge. The host's
# own network is left as it is: the bridge is in a namespace of its own
# ("hub"), and every address is a private one inside these namespaces.
#
#   . netns.sh SOURCE_DIR BUILD_DIR
#   netns_check_size N            stops where N computers cannot be held
#   netns_start "NAME [LINK]" ... LINK is veth (by default) or delay:MS+JITTER
#   netns_load N                  N busy loops in the controller's namespace
#   in_controller COMMAND ...     runs COMMAND in the controller's namespace
#   in_controller "${netns_unmounted[@]}" COMMAND ...
#                                 the same, COMMAND seeing none of the
#                                 namespaces' mounts (no ip netns there)
#   $netns_fault NAMESPACE ...    a fault of a computer's link (netns_fault.sh)
#
# netns_start leaves $fleet/fleet.json (Name, Kind, HostName, Folder,
# Namespace, Link of each) as loopback.sh's fleet_start does. The names of
# this run's namespaces end in -$netns_suffix, so that runs stand side by
# side; every one of them, and everything running in them, is removed on
# the way out, whatever the way.
#
# Needs root, and a kernel with network namespaces, bridges, veth and tap
# and nftables (tried, not assumed), and vde2 for a delayed link
# (scripts/install-deps.sh netns). Without them, it says why and exits 77
# (skipped), or 1 where VEXLIN_REQUIRE_NETNS=1.

netns_unavailable() {
	if [ "${VEXLIN_REQUIRE_NETNS:-0}" = 1 ]; then
		echo "FAIL: the namespace fleet cannot run: $* (required here: VEXLIN_REQUIRE_NETNS=1)"
		exit 1
	fi
	echo "skipped: the namespace fleet: $*"
	exit 77
}

# Tries each thing the fleet needs, in a namespace of its own.
netns_probe() {
	local p=vxprobe-$$ why=
	[ "$(id -u)" -eq 0 ] || netns_unavailable "it needs root"
	command -v ip >/dev/null || netns_unavailable "there is no ip (scripts/install-deps.sh netns)"
	command -v nft >/dev/null || netns_unavailable "there is no nft (scripts/install-deps.sh netns)"
	command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
		netns_unavailable "there is no vde_switch or wirefilter (scripts/install-deps.sh netns)"
	ip netns add "$p" 2>/dev/null || netns_unavailable "ip netns add fails (no network namespaces here)"
	if ! ip netns exec "$p" true 2>/dev/null; then
		why="ip netns exec fails"
	elif ! ip -n "$p" link add br0 type bridge 2>/dev/null; then
		why="the kernel has no bridges"
	elif ! ip -n "$p" link add v0 type veth peer name v1 2>/dev/null; then
		why="the kernel has no veth"
	elif ! ip -n "$p" tuntap add t0 mode tap 2>/dev/null; then
		why="the kernel has no tap devices"
	elif ! ip netns exec "$p" nft -f - 2>/dev/null <<-EOF; then
		table netdev probe {
			chain i { type filter hook ingress device "v0" priority 0; policy accept; numgen random mod 100 < 5 drop; quota over 1000 bytes drop; }
			chain e { type filter hook egress device "v0" priority 0; policy accept; drop; }
		}
	EOF
		why="nftables cannot filter a device's ingress and egress"
	fi
	ip netns del "$p"
	[ -z "$why" ] || netns_unavailable "$why"
}
netns_probe
. "$(dirname "${BASH_SOURCE[0]}")/loopback.sh" "$1" "$2"

netns_suffix=${fleet##*.}
netns_hub=vxhub-$netns_suffix
netns_ctl=vxctl-$netns_suffix
netns_fault=$source/tests/fleet/netns_fault.sh
# The controller is at the top of the computers' /16.
netns_net=10.200
netns_ctl_address=$netns_net.255.254
port=2222

netns_stop() {
	local all ns pids=
	all=$(ip netns list 2>/dev/null | awk '{ print $1 }' | grep -E -- "-$netns_suffix(-|$)")
	[ -n "$all" ] || return 0
	for ns in $all; do
		pids="$pids $(ip netns pids "$ns" 2>/dev/null)"
	done
	# As fleet_stop does: asked to end, continued where stopped, killed.
	if [ -n "${pids// /}" ]; then
		kill -TERM $pids 2>/dev/null
		kill -CONT $pids 2>/dev/null
		sleep 1
		kill -KILL $pids 2>/dev/null
		local i
		for i in $(seq 50); do
			pids=
			for ns in $all; do pids="$pids$(ip netns pids "$ns" 2>/dev/null)"; done
			[ -z "$pids" ] && break
			sleep 0.1
		done
		[ -z "$pids" ] || echo "netns: still running in this run's namespaces:" $pids >&2
	fi
	for ns in $all; do
		ip netns del "$ns" 2>/dev/null || echo "netns: could not remove $ns" >&2
	done
}
trap 'netns_stop; fleet_stop' EXIT

in_controller() {
	ip netns exec "$netns_ctl" "$@"
}

# A prefix that runs a command of a namespace without the namespaces'
# own mounts (one each under /run/netns): a PowerShell reads the whole
# mount table for every path it resolves, and with a thousand computers
# stood up one start of pwsh took 4.5 s instead of 1 s, most of it in the
# kernel. (Within ip netns exec's mount namespace, so for that command
# alone; exec keeps its process number.)
netns_unmounted=(sh -c 'umount -l /run/netns 2>/dev/null; exec "$@"' sh)

netns_address() {
	local off=$(($1 + 1))
	echo "$netns_net.$((off / 256)).$((off % 256))"
}

# The kernel's limits, before anything is made: a Linux bridge numbers its
# ports in ten bits, 0 being none, and so takes at most 1,023 (seen here:
# the 1,024th is refused, "Exchange full"): one a computer (its veth or its
# vde tap) and the controller's. The neighbour tables must hold every
# computer's address.
netns_check_size() {
	local n=$1 ports=$(($1 + 1)) need thresh
	if [ "$ports" -gt 1023 ]; then
		echo "FAIL: $n computers need $ports ports on the bridge, and a Linux bridge holds at most 1023"
		exit 1
	fi
	# The controller's table holds one entry a computer, each computer's
	# one. Where a namespace has tables of its own, each is set in it
	# (netns_start); where they are the host's (recent kernels show
	# gc_thresh only in the host's namespace, and count every namespace's
	# entries together), the host's must hold them all, besides its own.
	if [ -e /proc/sys/net/ipv4/neigh/default/gc_thresh3 ] && ! netns_own_neigh; then
		need=$((2 * n + 64 + $(ip -4 neigh show | wc -l)))
		for thresh in 2 3; do
			local have
			have=$(cat /proc/sys/net/ipv4/neigh/default/gc_thresh$thresh)
			if [ "$have" -lt "$need" ]; then
				echo "FAIL: $n computers need $need entries in the neighbour table, shared by every namespace here, and net.ipv4.neigh.default.gc_thresh$thresh is $have (raise it on the host: sysctl -w net.ipv4.neigh.default.gc_thresh$thresh=$need)"
				exit 1
			fi
		done
	fi
	netns_neigh=$((n + 64))
}
netns_neigh=64

# Whether a namespace has neighbour tables of its own.
netns_own_neigh() {
	local p=vxprobe-$$-neigh r=1
	ip netns add "$p" 2>/dev/null || return 1
	ip netns exec "$p" test -e /proc/sys/net/ipv4/neigh/default/gc_thresh3 && r=0
	ip netns del "$p"
	return $r
}

# Addresses, the loopback and the neighbour table's limits of a namespace
# whose interface eth0 is in place.
netns_up() {
	local ns=$1 address=$2
	ip -n "$ns" addr add "$address/16" dev eth0 &&
		ip -n "$ns" link set lo up &&
		ip -n "$ns" link set eth0 up || return 1
	if ip netns exec "$ns" test -e /proc/sys/net/ipv4/neigh/default/gc_thresh3; then
		ip netns exec "$ns" sysctl -q -w net.ipv4.neigh.default.gc_thresh1="$netns_neigh" \
			net.ipv4.neigh.default.gc_thresh2="$((2 * netns_neigh))" \
			net.ipv4.neigh.default.gc_thresh3="$((4 * netns_neigh))" || return 1
	fi
}

# A veth from the namespace's eth0 to PORT on the bridge.
netns_veth() {
	ip -n "$netns_hub" link add "$2" type veth peer name eth0 netns "$1" &&
		ip -n "$netns_hub" link set "$2" master br0 up
}

# A link through vde: a switch in the hub with its tap on the bridge, a
# switch in the computer's namespace with its tap as eth0, and wirefilter
# between them delaying each frame DELAY ms (MS+JITTER) each way.
netns_vde_link() {
	local ns=$1 tap=$2 delay=$3 dir=$4 i
	ip netns exec "$netns_hub" vde_switch -d -s "$dir/vde-hub" -t "$tap" -p "$dir/vde-hub.pid" </dev/null >/dev/null 2>&1 &&
		ip netns exec "$ns" vde_switch -d -s "$dir/vde-computer" -t eth0 -p "$dir/vde-computer.pid" </dev/null >/dev/null 2>&1 || return 1
	for i in $(seq 50); do
		ip -n "$netns_hub" link show "$tap" >/dev/null 2>&1 && ip -n "$ns" link show eth0 >/dev/null 2>&1 && break
		sleep 0.1
	done
	ip -n "$netns_hub" link set "$tap" master br0 up || return 1
	ip netns exec "$netns_hub" wirefilter --daemon --pidfile "$dir/wirefilter.pid" \
		-v "$dir/vde-hub:$dir/vde-computer" -d "$delay" </dev/null >/dev/null 2>&1
}

netns_start() {
	local n=0 sep= c name link address dir ns
	netns_check_size $#
	ssh-keygen -q -t ed25519 -N '' -C fleet -f "$fleet/client_key" || exit 1
	cp "$fleet/client_key.pub" "$fleet/authorized_keys"
	chmod 600 "$fleet/authorized_keys"
	mkdir -p /run/sshd
	ip netns add "$netns_hub" && ip -n "$netns_hub" link add br0 type bridge &&
		ip -n "$netns_hub" link set br0 up || { echo "FAIL: could not make the bridge"; exit 1; }
	ip netns add "$netns_ctl" && netns_veth "$netns_ctl" ctl && netns_up "$netns_ctl" "$netns_ctl_address" ||
		{ echo "FAIL: could not make the controller's namespace"; exit 1; }
	fleet_nowait=1
	{
		echo "["
		for c in "$@"; do
			read -r name link <<<"$c"
			link=${link:-veth}
			n=$((n + 1))
			address=$(netns_address $n)
			ns=vxpc$n-$netns_suffix
			dir=$fleet/$name
			mkdir -p "$dir/ProgramFiles"
			: >"$dir/devices.txt"
			ip netns add "$ns" || { echo "FAIL: could not make namespace $ns" >&2; exit 1; }
			case $link in
			veth) netns_veth "$ns" "p$n" ;;
			delay:*) netns_vde_link "$ns" "d$n" "${link#delay:}" "$dir" ;;
			*) echo "FAIL: unknown link '$link' of $name" >&2; exit 1 ;;
			esac && netns_up "$ns" "$address" || { echo "FAIL: could not join $ns to the bridge" >&2; exit 1; }
			fleet_prefix=(ip netns exec "$ns" "${netns_unmounted[@]}")
			start_sshd "$dir" "$address" AMD64 || { echo "FAIL: could not start the sshd of $name" >&2; exit 1; }
			printf '%s {"Name":"%s","Kind":"sshd","HostName":"%s:%s","Folder":"%s","Namespace":"%s","Link":"%s"}\n' \
				"$sep" "$name" "$address" "$port" "$dir" "$ns" "$link"
			sep=,
		done
		echo "]"
	} >"$fleet/fleet.json" || exit 1
	fleet_prefix=()
	fleet_nowait=
	# Every sshd answering, as the controller sees it.
	in_controller python3 -c 'import json, socket, sys, time
left = [c["HostName"].rsplit(":", 1) for c in json.load(open(sys.argv[1]))]
end = time.time() + 60 + len(left) / 20
while left and time.time() < end:
    host, port = left[0]
    try:
        socket.create_connection((host, int(port)), timeout=2).close()
        left.pop(0)
    except OSError:
        time.sleep(0.1)
for host, port in left:
    print(f"FAIL: nothing answers at {host}:{port}", file=sys.stderr)
sys.exit(1 if left else 0)' "$fleet/fleet.json" || exit 1
	echo "fleet: $# computers in network namespaces (suffix $netns_suffix), the controller at $netns_ctl_address"
}

# N busy loops in the controller's namespace, at this shell's priority,
# which the controller runs at too; removed with the namespace.
netns_load() {
	local i
	for i in $(seq "$1"); do
		# (A grandchild: its end, at the namespace's removal, is no job of this shell's to report.)
		(ip netns exec "$netns_ctl" sh -c 'while :; do :; done' &)
	done
}
