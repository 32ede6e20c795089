#!/bin/bash
# scripts/arm64-toolchain.sh against a Debian mirror on loopback that
# serves small stand-ins of what it builds from: mingw-w64 and
# llvm-toolchain-14 sources whose configure and CMake files only make
# placeholder libraries, and arm64 wine64 and libwine packages, in an
# archive signed with a throwaway key. Each run is in a copy of the
# script's part of the clone, on a machine whose /etc/apt (in a private
# mount namespace) names that mirror and carries hooks and settings that
# must not reach the script's own apt.
#
#   toolchain_test.sh SOURCE_DIR
set -u
source_dir=$(cd "$1" && pwd)
. "$source_dir/tests/checks.sh"
here=$source_dir/tests/toolchain
triple=aarch64-w64-mingw32
mingw=10.0.0-3 llvm=1:14.0.6-12 wine=8.0~repack-4

if [ "$(id -u)" -ne 0 ]; then
	echo "skipped: the toolchain test needs root, to give each run its own /etc/apt"
	exit 77
fi
unshare -m true || { fail "no private mount namespace (unshare -m)"; exit 1; }

stop() {
	[ ! -f "$work/mirror-pids" ] || kill $(cat "$work/mirror-pids") 2>/dev/null
	gpgconf --homedir "$work/gnupg" --kill gpg-agent 2>/dev/null
	rm -rf "$work"
}
trap stop EXIT

# The archive: sources and packages, their indexes, and a Release signed
# with a key made for this run.
archive=$work/archive
dists=$archive/dists/bookworm/main

# stanza_files PATH...: the Files and Checksums-Sha256 fields of a source.
stanza_files() {
	local f
	echo "Files:"
	for f; do echo " $(md5sum <"$f" | cut -d' ' -f1) $(stat -c %s "$f") $(basename "$f")"; done
	echo "Checksums-Sha256:"
	for f; do echo " $(sha256sum <"$f" | cut -d' ' -f1) $(stat -c %s "$f") $(basename "$f")"; done
}

# add_source NAME VERSION ORIG_TARBALL: the .dsc and debian tarball beside
# it, and its entry in Sources.
add_source() {
	local name=$1 version=$2 orig=$3 pool dsc
	pool=$archive/pool/main/${name:0:1}/$name
	local base=${name}_${version#*:}
	mkdir -p "$pool" "$work/debian-$name/debian"
	echo "stand-in" >"$work/debian-$name/debian/README"
	tar cJf "$pool/$base.debian.tar.xz" -C "$work/debian-$name" debian
	mv "$orig" "$pool/"
	dsc=$pool/$base.dsc
	{
		echo "Format: 3.0 (quilt)"
		echo "Source: $name"
		echo "Version: $version"
		stanza_files "$pool/$(basename "$orig")" "$pool/$base.debian.tar.xz"
	} >"$dsc"
	{
		echo "Package: $name"
		echo "Binary: $name-stand-in"
		echo "Version: $version"
		echo "Maintainer: nobody <nobody@invalid>"
		echo "Architecture: any"
		echo "Format: 3.0 (quilt)"
		echo "Directory: pool/main/${name:0:1}/$name"
		stanza_files "$dsc" "$pool/$(basename "$orig")" "$pool/$base.debian.tar.xz"
		echo
	} >>"$dists/source/Sources"
}

# add_deb NAME DEPENDS FILE...: an arm64 package of FILEs (paths under /),
# each a one-line text, and its entry in Packages.
add_deb() {
	local name=$1 depends=$2 root=$work/deb-$1 f
	shift 2
	mkdir -p "$root/DEBIAN" "$archive/pool/main/w/wine"
	for f; do
		mkdir -p "$root/$(dirname "$f")"
		echo "stand-in $f" >"$root/$f"
		chmod +x "$root/$f"
	done
	{
		echo "Package: $name"
		echo "Version: $wine"
		echo "Architecture: arm64"
		echo "Maintainer: nobody <nobody@invalid>"
		[ -z "$depends" ] || echo "Depends: $depends"
		echo "Description: stand-in"
	} >"$root/DEBIAN/control"
	local deb=pool/main/w/wine/${name}_${wine}_arm64.deb
	dpkg-deb -b --root-owner-group "$root" "$archive/$deb" >/dev/null
	{
		cat "$root/DEBIAN/control"
		echo "Filename: $deb"
		echo "Size: $(stat -c %s "$archive/$deb")"
		echo "SHA256: $(sha256sum <"$archive/$deb" | cut -d' ' -f1)"
		echo
	} >>"$dists/binary-arm64/Packages"
}

make_archive() {
	mkdir -p "$dists/source" "$dists/binary-arm64"
	: >"$dists/source/Sources"
	: >"$dists/binary-arm64/Packages"

	# The C runtime's configure: says what it was given, and writes a
	# Makefile whose build fails when FAKE_MAKE_FAIL is set.
	local m=$work/mingw/mingw-w64-v${mingw%-*}
	mkdir -p "$m/mingw-w64-crt" "$m/mingw-w64-headers"
	cat >"$m/mingw-w64-crt/configure" <<-'EOF'
	#!/bin/sh
	echo "stand-in configure given: $*"
	sleep "${FAKE_CONFIGURE_DELAY:-0}"
	for a; do case $a in --prefix=*) prefix=${a#--prefix=} ;; esac; done
	printf 'all:\n\ttest -z "$$FAKE_MAKE_FAIL"\n\techo crt >libmsvcrt.a\ninstall:\n\tcp libmsvcrt.a %s/lib/\n' \
	    "$prefix" >Makefile
	EOF
	chmod +x "$m/mingw-w64-crt/configure"
	tar cjf "$work/mingw-w64_${mingw%-*}.orig.tar.bz2" -C "$work/mingw" "$(basename "$m")"
	add_source mingw-w64 "$mingw" "$work/mingw-w64_${mingw%-*}.orig.tar.bz2"

	local v=${llvm#*:}
	v=${v%-*}
	local l=$work/llvm/llvm-toolchain-14-$v d
	for d in compiler-rt/lib/builtins compiler-rt/cmake runtimes libcxx libcxxabi libunwind cmake llvm/cmake; do
		mkdir -p "$l/$d"
		echo "stand-in" >"$l/$d/README"
	done
	cat >"$l/compiler-rt/lib/builtins/CMakeLists.txt" <<-'EOF'
	cmake_minimum_required(VERSION 3.13)
	project(builtins NONE)
	file(WRITE "${CMAKE_BINARY_DIR}/lib/windows/libclang_rt.builtins-aarch64.a" "builtins\n")
	EOF
	cat >"$l/runtimes/CMakeLists.txt" <<-'EOF'
	cmake_minimum_required(VERSION 3.13)
	project(runtimes NONE)
	file(WRITE "${CMAKE_BINARY_DIR}/libc++.a" "libc++\n")
	install(FILES "${CMAKE_BINARY_DIR}/libc++.a" DESTINATION lib)
	EOF
	tar cJf "$work/llvm-toolchain-14_$v.orig.tar.xz" -C "$work/llvm" "$(basename "$l")"
	add_source llvm-toolchain-14 "$llvm" "$work/llvm-toolchain-14_$v.orig.tar.xz"

	add_deb libwine "" usr/lib/wine/wineserver64
	add_deb wine64 "libwine (= $wine)" usr/lib/wine/wine64

	mkdir -m 700 "$work/gnupg"
	gpg=(gpg --homedir "$work/gnupg" --batch --quiet --pinentry-mode loopback --passphrase '')
	"${gpg[@]}" --quick-gen-key "vexlin test mirror" ed25519 sign 1d 2>/dev/null &&
		"${gpg[@]}" --export >"$work/mirror-key.gpg" &&
		sign_release "$archive"
}

# sign_release ROOT: the Release of ROOT's indexes, signed.
sign_release() {
	local dist=$1/dists/bookworm f
	{
		echo "Origin: Debian"
		echo "Label: Debian"
		echo "Suite: stable"
		echo "Codename: bookworm"
		echo "Date: $(date -Ru)"
		echo "Architectures: arm64"
		echo "Components: main"
		echo "SHA256:"
		for f in main/source/Sources main/binary-arm64/Packages; do
			echo " $(sha256sum <"$dist/$f" | cut -d' ' -f1) $(stat -c %s "$dist/$f") $f"
		done
	} >"$dist/Release"
	"${gpg[@]}" --clearsign -o "$dist/InRelease" "$dist/Release"
}

make_archive || { fail "no fixture archive"; exit 1; }
# The same without the llvm-toolchain-14 source.
partial=$work/partial
cp -r "$archive" "$partial"
awk -v RS= -v ORS='\n\n' '!/^Package: llvm-toolchain-14\n/' "$archive/dists/bookworm/main/source/Sources" \
	>"$partial/dists/bookworm/main/source/Sources"
rm "$partial/dists/bookworm/InRelease"
sign_release "$partial" || { fail "no partial fixture archive"; exit 1; }
export VEXLIN_DEBIAN_KEYRING=$work/mirror-key.gpg
# Nothing listens here.
dead=http://127.0.0.1:9/debian

# start_mirror DIR [ROOT]: a mirror of its own for one group of cases, of
# the archive (or ROOT), its $mirror, its $control and its $log of
# requests in DIR.
start_mirror() {
	local dir=$1
	control=$dir/control log=$dir/requests
	mkdir -p "$dir"
	: >"$control"
	/usr/bin/python3 "$here/mirror.py" "${2:-$archive}" "$dir/port" "$control" "$log" &
	echo $! >>"$work/mirror-pids"
	for _ in $(seq 50); do [ -f "$dir/port" ] && break; sleep 0.1; done
	[ -f "$dir/port" ] || { fail "the fixture mirror did not start"; exit 1; }
	mirror=http://127.0.0.1:$(cat "$dir/port")/debian
}

# host_etc DIR [FORM]: an /etc/apt whose sources name the fixture mirror,
# deb822 (the default) or as a sources.list line, or a mirror nobody
# answers on, alone or through the fixture mirror as its proxy, or only
# another release; with hooks that leave a file behind, and a setting the
# mirror would see.
host_etc() {
	local etc=$1 form=${2:-deb822}
	mkdir -p "$etc/apt.conf.d" "$etc/sources.list.d"
	case $form in
	deb822)
		cat >"$etc/sources.list.d/debian.sources" <<-EOF
		Types: deb
		URIs: $dead-security
		Suites: bookworm-security
		Components: main

		Types: deb
		URIs: $mirror
		Suites: bookworm bookworm-updates
		Components: main
		EOF
		;;
	list) echo "deb $mirror bookworm main" >"$etc/sources.list" ;;
	dead) echo "deb $dead bookworm main" >"$etc/sources.list" ;;
	other) echo "deb $mirror bookworm-security main" >"$etc/sources.list" ;;
	proxy)
		echo "deb $dead bookworm main" >"$etc/sources.list"
		echo "Acquire::http::Proxy \"${mirror%/debian}/\";" >"$etc/apt.conf.d/60proxy"
		;;
	esac
	cat >"$etc/apt.conf.d/50host" <<-EOF
	APT::Update::Pre-Invoke { "touch $work/host-hook-ran"; };
	APT::Update::Post-Invoke { "touch $work/host-hook-ran"; };
	APT::Update::Post-Invoke-Success { "touch $work/host-hook-ran"; };
	Acquire::http::User-Agent "host-setting";
	EOF
}

# new_clone DIR [FORM]: $clone, with a copy of the script's part of the
# clone, and $etc, the /etc/apt its runs see.
new_clone() {
	clone=$1/clone etc=$1/etc-apt
	mkdir -p "$clone/scripts" "$clone/cmake"
	cp "$source_dir/scripts/arm64-toolchain.sh" "$clone/scripts/"
	cp "$source_dir/cmake/clang-aarch64-mingw.cmake" "$clone/cmake/"
	host_etc "$etc" "${2:-deb822}"
	prefix=$clone/build/toolchain/$triple
}

# as_host ARGS...: ARGS run on the machine whose /etc/apt is $etc.
as_host() {
	unshare -m sh -c 'mount --bind "$0" /etc/apt && exec "$@"' "$etc" "$@" </dev/null
}

# run DIR ARGS...: the script run from DIR as ARGS say; its output in
# $said, its status in $status.
run() {
	local dir=$1
	shift
	: >"$log"
	(cd "$dir" && as_host "$@") >"$said" 2>&1
	status=$?
}

# expect WHAT STATUS PATTERN...: the last run's status, and a line of its
# output matching each PATTERN (one that starts with ! must match none).
expect() {
	local what=$1 want=$2 pattern ok=yes
	shift 2
	[ "$status" = "$want" ] || { fail "$what: status $status, expected $want"; ok=; }
	for pattern; do
		if [ "${pattern:0:1}" = "!" ]; then
			! grep -qE -- "${pattern:1}" "$said" || { fail "$what: a line like '${pattern:1}'"; ok=; }
		else
			grep -qE -- "$pattern" "$said" || { fail "$what: no line like '$pattern'"; ok=; }
		fi
	done
	if [ -n "$ok" ]; then
		echo "ok: $what"
	else
		sed 's/^/    /' "$said"
	fi
}

# toolchain_check: configures an empty project with the clone's CMake
# toolchain file, as $said and $status.
toolchain_check() {
	local dir=$clone/../empty
	mkdir -p "$dir"
	echo 'project(empty NONE)' >"$dir/CMakeLists.txt"
	rm -rf "$dir/build"
	cmake -S "$dir" -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$clone/cmake/clang-aarch64-mingw.cmake" >"$said" 2>&1
	status=$?
}

# A first run, started from scripts/, then the same started as the
# README says and from elsewhere by its full path: built once. Then what
# is built, damaged, and a source cut short.
built() {
	new_clone "$1"
	run "$clone/scripts" ./arm64-toolchain.sh compiler wine
	expect "a first run builds both parts" 0 "compiler ready in $prefix" "arm64 Wine ready"
	grep -q /dists/bookworm/InRelease "$log" && echo "ok: the mirror of the host's Debian entry was used" ||
		fail "the fixture mirror was not asked for the indexes"
	! grep -q host-setting "$log" && echo "ok: the host's apt settings did not reach the mirror" ||
		fail "a host apt setting reached the mirror: $(grep -m1 host-setting "$log")"
	grep -q "given: .* CXX=$prefix/bin/$triple-clang++ " "$clone/build/toolchain/crt.log" &&
		echo "ok: the C runtime's configure is given the C++ compiler" ||
		fail "the C runtime's configure was not given CXX"
	local dir
	for dir in "$clone" /; do
		run "$dir" "$clone/scripts/arm64-toolchain.sh" compiler wine
		expect "a second run from $dir finds both built" 0 "compiler up to date" "arm64 Wine up to date" \
			"!building|unpacking"
	done
	toolchain_check
	expect "the CMake toolchain file takes the whole build" 0

	# A built file damaged or gone, or the list of files gone: found by
	# the script, which builds that part again, and by the CMake file.
	local what part file damage
	while IFS='|' read -r what part file damage; do
		eval "$damage \"$clone/build/toolchain/$file\""
		if [ "$part" = compiler ]; then
			toolchain_check
			expect "the CMake toolchain file refuses $what" 1 "run scripts/arm64-toolchain.sh compiler"
		fi
		run "$clone" scripts/arm64-toolchain.sh "$part"
		expect "$what: built again" 0 "not as built|no list of its files" "(compiler|Wine) ready"
		run "$clone" scripts/arm64-toolchain.sh "$part"
		expect "$what: whole again" 0 "up to date"
	done <<-EOF
	a library with a byte more|compiler|$triple/sysroot/$triple/lib/libmsvcrt.a|echo >>
	a library gone|compiler|$triple/resource/lib/windows/libclang_rt.builtins-aarch64.a|rm
	the compiler's list of files gone|compiler|$triple/built-files|rm
	a Wine file gone|wine|wine-arm64/root/usr/lib/wine/wine64-aarch64|rm
	EOF

	# A source tarball cut short after it was fetched: fetched again.
	local src=$clone/build/toolchain/src/mingw-w64_${mingw%-*}.orig.tar.bz2
	truncate -s 100 "$src"
	rm "$prefix/built-from"
	run "$clone" scripts/arm64-toolchain.sh compiler
	expect "a truncated source tarball is fetched again" 0 "compiler ready"
	cmp -s "$src" "$archive/pool/main/m/mingw-w64/$(basename "$src")" || fail "the tarball is not whole again"
}

# A download cut off mid-way: the run fails naming the source and what to
# do; the next run completes it.
interrupted() {
	new_clone "$1"
	echo "cut orig.tar.xz" >"$control"
	run "$clone" scripts/arm64-toolchain.sh compiler
	expect "an interrupted download fails, naming the source and the fix" 1 \
		"could not fetch llvm-toolchain-14 .*run this again"
	: >"$control"
	run "$clone" scripts/arm64-toolchain.sh compiler
	expect "the run after an interrupted download completes it" 0 "compiler ready"
}

# Mirrors that cannot be read: named, with the way to name another; and
# the mirror named in the host's sources in either form.
mirrors() {
	local what form refuse says
	while IFS='|' read -r what form refuse says; do
		new_clone "$1/$form" "$form"
		echo "${refuse:+refuse $refuse}" >"$control"
		run "$clone" scripts/arm64-toolchain.sh wine
		expect "$what" 1 "$says" "VEXLIN_DEBIAN_MIRROR=" "!deb-src URIs"
		: >"$control"
	done <<-EOF
	a host mirror nobody answers on, named|dead||cannot read .* from $dead \(from the machine's APT sources\)
	a host mirror that refuses, named|deb822|InRelease|cannot read .* from $mirror
	host sources with no entry for this release|other||APT sources name no mirror
	EOF
	clone=$1/dead/clone etc=$1/dead/etc-apt
	VEXLIN_DEBIAN_MIRROR=$mirror run "$clone" scripts/arm64-toolchain.sh wine
	expect "VEXLIN_DEBIAN_MIRROR names another mirror" 0 "arm64 Wine ready"
	new_clone "$1/list" list
	run "$clone" scripts/arm64-toolchain.sh wine
	expect "a sources.list line names the host's mirror" 0 "arm64 Wine ready"
	new_clone "$1/proxy" proxy
	run "$clone" scripts/arm64-toolchain.sh wine
	expect "the host's proxy is taken" 0 "arm64 Wine ready"
	grep -q "^http://127.0.0.1:9/debian/dists/bookworm/InRelease " "$log" ||
		fail "the host's proxy was not asked for the mirror's indexes"

	start_mirror "$1/partial-mirror" "$partial"
	new_clone "$1/partial"
	VEXLIN_DEBIAN_MIRROR=$mirror run "$clone" scripts/arm64-toolchain.sh compiler
	expect "a mirror without one of the sources, named" 1 "$mirror has no source of llvm-toolchain-14"
}

# A host tool missing: said before anything is fetched. Two runs at once
# in one clone: the second waits for the first, and both end with the
# whole build. A step that fails keeps the output of those before it.
runs() {
	local farm=$1/path part tool deps
	mkdir -p "$farm"
	for f in /usr/local/bin/* /usr/bin/* /usr/sbin/*; do ln -s "$f" "$farm/" 2>/dev/null; done
	while IFS='|' read -r part tool deps; do
		new_clone "$1/$tool"
		rm "$farm/$tool"
		PATH=$farm run "$clone" scripts/arm64-toolchain.sh "$part"
		ln -s "/usr/bin/$tool" "$farm/"
		expect "without $tool, the $part part says so first" 1 "missing $tool: run scripts/install-deps.sh $deps"
		[ ! -s "$log" ] || fail "without $tool, the mirror was asked for $(head -1 "$log")"
	done <<-EOF
	compiler|clang-14|arm64
	compiler|llvm-dlltool-14|arm64
	wine|qemu-aarch64-static|arm64-wine
	EOF

	new_clone "$1/twice"
	# The second starts while the first is in the C runtime's configure.
	(cd "$clone" && FAKE_CONFIGURE_DELAY=2 as_host scripts/arm64-toolchain.sh compiler) >"$1/first" 2>&1 &
	local first=$! tries=200
	until grep -qs "stand-in configure given" "$clone/build/toolchain/crt.log"; do
		tries=$((tries - 1))
		[ "$tries" -gt 0 ] || break
		sleep 0.05
	done
	FAKE_CONFIGURE_DELAY=2 run "$clone" scripts/arm64-toolchain.sh compiler
	wait "$first" || status="first run failed, $status"
	cat "$1/first" >>"$said"
	expect "two runs at once: the second waits, both succeed" 0 "waiting for the other run" "compiler ready"
	run "$clone" scripts/arm64-toolchain.sh compiler
	expect "two runs at once leave the whole build" 0 "compiler up to date"

	new_clone "$1/failing"
	FAKE_MAKE_FAIL=1 run "$clone" scripts/arm64-toolchain.sh compiler
	expect "a failed build says where its output is" 1 "the whole output is in $clone/build/toolchain/crt.log"
	grep -q "stand-in configure given" "$clone/build/toolchain/crt.log" &&
		echo "ok: the configure's output is kept in the log of the make that failed" ||
		fail "the configure's output was overwritten by the make's"
}

# Each group in its own folder, with its own mirror, all at once: two of
# them wait out apt's pauses between tries.
groups=(built interrupted mirrors runs) pids=()
for group in "${groups[@]}"; do
	(
		failures=0
		said=$work/$group/said
		start_mirror "$work/$group"
		"$group" "$work/$group"
		exit "$failures"
	) >"$work/$group.out" 2>&1 &
	pids+=($!)
done
for i in "${!groups[@]}"; do
	wait "${pids[$i]}"
	status=$?
	cat "$work/${groups[$i]}.out"
	found=$(grep -c '^FAIL: ' "$work/${groups[$i]}.out")
	failures=$((failures + found))
	[ "$status" -eq 0 ] || [ "$found" -gt 0 ] || fail "the cases of ${groups[$i]} stopped, status $status"
done
[ ! -e "$work/host-hook-ran" ] && echo "ok: no run of apt started a hook of the host's" || fail "a host apt hook ran"
finish "the ARM64 toolchain step under faults"
