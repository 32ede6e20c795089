#!/bin/bash
# Installs the Debian packages a part of the work needs, and only those
# that are missing.
#
#   install-deps.sh build|windows|wine|arm64|arm64-wine|checks|release|lint|fleet|remoting|netns ...
set -eu

packages=()
for part in "$@"; do
	case $part in
	build) packages+=(cmake make g++ libgtest-dev git) ;;
	# zip makes the release archive from the win64 tree.
	windows) packages+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 zip) ;;
	# wine32 is an i386 package: the i386 architecture is added to dpkg's
	# list (dpkg --add-architecture i386) when it is not there yet.
	wine) packages+=(wine wine32:i386 wine64) ;;
	# The ARM64 programs: clang and its tools, Debian's mingw-w64 headers,
	# and what builds the rest from Debian's sources.
	arm64) packages+=(clang-14 lld-14 llvm-14 mingw-w64-common make bzip2 xz-utils) ;;
	# The arm64 Wine runs under qemu's user-mode emulator.
	arm64-wine) packages+=(qemu-user-static) ;;
	# gpg and its agent sign the toolchain test's loopback mirror.
	checks) packages+=(valgrind clang-14 libclang-rt-14-dev libbenchmark-dev zip unzip gpg gpg-agent python3) ;;
	release) packages+=(osslsigncode openssl python3 python3-yaml zip unzip) ;;
	fleet) packages+=(ansible ansible-lint) ;;
	# The loopback fleet for PowerShell remoting: an sshd for each computer.
	remoting) packages+=(openssh-server openssh-client python3) ;;
	# The fleet in network namespaces: ip netns and veth (iproute2),
	# partitions and loss (nftables), a delayed link (vde2's vde_switch and
	# wirefilter); run as root.
	netns) packages+=(iproute2 nftables vde2) ;;
	# Any node will do; Debian's only where there is none.
	lint) command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm) ;;
	*) echo "install-deps.sh: unknown part '$part'" >&2; exit 2 ;;
	esac
done

# The newest osslsigncode apt offers is 2.8 or later.
osslsigncode_fits() {
	local v
	v=$(apt-cache madison osslsigncode 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' | sort -V | tail -1)
	[ -n "$v" ] && dpkg --compare-versions "$v" ge 2.8
}
backports_suite() {
	echo "$(. /etc/os-release && echo "$VERSION_CODENAME")-backports"
}
# A sources file for the backports, with the URIs of the sources that
# hold the system's own suite.
add_backports() {
	local codename uris
	codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
	uris=$({
		cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v s="$codename" '
			/^URIs:/ { u = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == s) print u } /^$/ { u = "" }'
		grep -hE "^deb [^ ]+ $codename( |$)" /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '{ print $2 }'
	} | sort -u | paste -sd ' ')
	[ -n "$uris" ] || { echo "install-deps.sh: no apt source for $codename to take the backports from" >&2; return 1; }
	printf 'Types: deb\nURIs: %s\nSuites: %s-backports\nComponents: main\n' "$uris" "$codename" |
		"${sudo[@]}" tee /etc/apt/sources.list.d/vexlin-backports.sources >/dev/null
}

missing=()
for p in "${packages[@]+"${packages[@]}"}"; do
	if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
		missing+=("$p")
	fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
	command -v sudo >/dev/null || {
		echo "Missing packages: ${missing[*]}. Install them as root, or install sudo." >&2
		exit 1
	}
	sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
	echo "Adding the i386 architecture to dpkg, for Wine's 32-bit part"
	"${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -q
# osslsigncode signs PowerShell files from 2.8 on; Debian 12 has 2.5, its
# backports 2.9. Where the backports are not in apt's sources, they are
# added from the same archive as the system's own Debian suite.
if [[ " ${missing[*]} " == *" osslsigncode "* ]] && ! osslsigncode_fits; then
	add_backports
	"${sudo[@]}" apt-get update -q
	missing=("${missing[@]/#osslsigncode/osslsigncode/$(backports_suite)}")
fi
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
