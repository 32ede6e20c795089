#!/bin/bash
# Builds what the ARM64 Windows programs need, from Debian's own packages,
# into build/toolchain/ and nowhere else:
#
#   compiler  the mingw-w64 C runtime and import libraries, compiler-rt's
#             builtins and a static libc++ for aarch64-w64-mingw32, from
#             the mingw-w64 and llvm-toolchain-14 source packages, for the
#             host's clang-14, lld-14 and llvm-14;
#   wine      the arm64 Wine, unpacked into a folder and started under
#             qemu-aarch64-static, so that the programs run here.
#
#   arm64-toolchain.sh compiler|wine ...
#
# Each part is kept with the versions it was built from, and built again
# only when they change. Sources and packages come through a private APT
# configuration in build/toolchain/apt, checked against Debian's signed
# indexes as apt always checks them; the host's own APT setup is not
# touched. VEXLIN_DEBIAN_MIRROR names another mirror of Debian's archive.
set -eu
cd "$(dirname "$0")/.."
top=$PWD/build/toolchain
triple=aarch64-w64-mingw32
prefix=$top/$triple
wine_root=$top/wine-arm64
jobs=$(nproc)
script_sum=$(sha256sum "$0" | cut -d' ' -f1)

mirror=${VEXLIN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

say() {
	echo "arm64-toolchain: $*"
}

# quiet NAME COMMAND...: runs it with its output in build/toolchain/NAME.log,
# shown only when it fails.
quiet() {
	local log=$top/$1.log
	shift
	mkdir -p "$top"
	if ! "$@" >"$log" 2>&1; then
		tail -40 "$log"
		say "failed: $*; the whole output is in $log"
		exit 1
	fi
}

apt_ready=
private_apt() {
	local apt=$top/apt
	export APT_CONFIG=$apt/apt.conf
	[ -n "$apt_ready" ] && return
	mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/preferences.d"
	: >"$apt/status"
	cat >"$apt/sources.list" <<-EOF
	deb-src [signed-by=$keyring] $mirror $suite main
	deb [arch=arm64 signed-by=$keyring] $mirror $suite main
	EOF
	cat >"$apt/apt.conf" <<-EOF
	Dir::Etc::SourceList "$apt/sources.list";
	Dir::Etc::SourceParts "$apt/sources.list.d";
	Dir::Etc::Preferences "$apt/preferences";
	Dir::Etc::PreferencesParts "$apt/preferences.d";
	Dir::State::Lists "$apt/lists";
	Dir::State::status "$apt/status";
	Dir::Cache "$apt/cache";
	APT::Architecture "arm64";
	APT::Architectures { "arm64"; };
	EOF
	# apt's download user cannot read a root's private folder.
	[ "$(id -u)" -ne 0 ] || echo 'APT::Sandbox::User "root";' >>"$apt/apt.conf"
	apt-get update -qq
	apt_ready=yes
}

source_version() {
	apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -V | tail -1
}

# fetch_source PACKAGE VERSION: downloads it (once) into build/toolchain/src.
fetch_source() {
	mkdir -p "$top/src"
	(cd "$top/src" && [ -f "$1_${2#*:}.dsc" ] || apt-get source -d -qq "$1=$2" >/dev/null)
}

# unpack TARBALL DIR [MEMBER...]: DIR holds the members, without the
# tarball's own top folder.
unpack() {
	local tarball=$1 dir=$2
	shift 2
	rm -rf "$dir"
	mkdir -p "$dir"
	local top_dir
	top_dir=$(tar tf "$tarball" | head -1 | cut -d/ -f1)
	tar xf "$tarball" -C "$dir" --strip-components=1 "${@/#/$top_dir/}"
}

# The compilers as every build here calls them: this folder's runtime and
# nothing else of the host's. The C++ library's unwinder is a link option,
# for the builds that need it.
write_wrappers() {
	mkdir -p "$prefix/bin"
	# Debian's clang looks for ld.lld beside the name it was started by,
	# /usr/bin, where lld-14 puts only ld.lld-14; -B finds this one first.
	ln -sf /usr/bin/ld.lld-14 "$prefix/bin/ld.lld"
	local driver stdlib
	for driver in clang clang++; do
		stdlib=
		[ "$driver" = clang++ ] && stdlib=" -stdlib=libc++"
		cat >"$prefix/bin/$triple-$driver" <<-EOF
		#!/bin/sh
		exec $driver-14 --target=$triple --sysroot="$prefix/sysroot" -B"$prefix/bin" \\
		    -resource-dir "$prefix/resource" -rtlib=compiler-rt -fuse-ld=lld$stdlib "\$@"
		EOF
		chmod +x "$prefix/bin/$triple-$driver"
	done
}

build_compiler() {
	private_apt
	local mingw llvm clang stamp
	mingw=$(source_version mingw-w64)
	llvm=$(source_version llvm-toolchain-14)
	clang=$(clang-14 --version | head -1)
	stamp="mingw-w64 $mingw; llvm-toolchain-14 $llvm; $clang; script $script_sum; in $prefix"
	if [ "$(cat "$prefix/built-from" 2>/dev/null)" = "$stamp" ]; then
		say "compiler up to date ($stamp)"
		return
	fi
	say "building the compiler's runtime for $triple from mingw-w64 $mingw and llvm-toolchain-14 $llvm"
	fetch_source mingw-w64 "$mingw"
	fetch_source llvm-toolchain-14 "$llvm"
	local work=$top/work
	rm -rf "$prefix" "$work"
	mkdir -p "$work" "$prefix/sysroot/$triple/lib" "$prefix/resource/lib/windows"
	# Debian's headers, copied, so that the C++ headers land beside them
	# and not in the host's folder.
	cp -r /usr/share/mingw-w64/include "$prefix/sysroot/$triple/include"
	ln -s "$(clang-14 -print-resource-dir)/include" "$prefix/resource/include"
	write_wrappers
	local cc=$prefix/bin/$triple-clang cxx=$prefix/bin/$triple-clang++
	local map="-ffile-prefix-map=$top=."

	unpack "$top/src/mingw-w64_${mingw%-*}.orig.tar.bz2" "$work/mingw-w64" mingw-w64-crt
	mkdir -p "$work/crt"
	(cd "$work/crt" && quiet crt "$work/mingw-w64/mingw-w64-crt/configure" \
		--host=$triple --prefix="$prefix/sysroot/$triple" \
		--disable-lib32 --disable-lib64 --disable-libarm32 --enable-libarm64 \
		--with-default-msvcrt=msvcrt \
		CC="$cc" CFLAGS="-O2 $map" AR=llvm-ar-14 RANLIB=llvm-ranlib-14 DLLTOOL=llvm-dlltool-14 &&
		quiet crt make -j"$jobs" && quiet crt make install)
	say "C runtime built"

	local llvm_tarball=$top/src/llvm-toolchain-14_${llvm#*:}
	llvm_tarball=${llvm_tarball%-*}.orig.tar.xz
	unpack "$llvm_tarball" "$work/llvm" compiler-rt/lib/builtins compiler-rt/cmake \
		runtimes libcxx libcxxabi libunwind cmake llvm/cmake
	local common=(-G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release
		-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=aarch64
		-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_ASM_COMPILER="$cc"
		-DCMAKE_C_COMPILER_TARGET=$triple -DCMAKE_CXX_COMPILER_TARGET=$triple
		-DCMAKE_ASM_COMPILER_TARGET=$triple
		-DCMAKE_C_COMPILER_WORKS=ON -DCMAKE_CXX_COMPILER_WORKS=ON
		-DCMAKE_AR=/usr/bin/llvm-ar-14 -DCMAKE_RANLIB=/usr/bin/llvm-ranlib-14
		-DCMAKE_C_FLAGS="$map" -DCMAKE_CXX_FLAGS="$map" -DCMAKE_ASM_FLAGS="$map")

	# clang calls __chkstk for frames over 4 KiB; the C runtime has none.
	quiet builtins cmake -S "$work/llvm/compiler-rt/lib/builtins" -B "$work/builtins" "${common[@]}" \
		-DCOMPILER_RT_DEFAULT_TARGET_ONLY=ON -DCOMPILER_RT_BUILD_BUILTINS=ON \
		-DLLVM_CONFIG_PATH=
	quiet builtins cmake --build "$work/builtins" -j"$jobs"
	cp "$work/builtins/lib/windows/libclang_rt.builtins-aarch64.a" "$prefix/resource/lib/windows/"
	say "compiler-rt builtins built"

	# The C++ library, for the simulated layer's DLL only: the programs
	# that ship are C-style code and link none of it.
	quiet runtimes cmake -S "$work/llvm/runtimes" -B "$work/runtimes" "${common[@]}" \
		-DCMAKE_INSTALL_PREFIX="$prefix/sysroot/$triple" \
		-DLLVM_DEFAULT_TARGET_TRIPLE=$triple \
		-DLLVM_ENABLE_RUNTIMES="libunwind;libcxxabi;libcxx" \
		-DLIBUNWIND_USE_COMPILER_RT=ON -DLIBCXXABI_USE_COMPILER_RT=ON \
		-DLIBCXX_USE_COMPILER_RT=ON -DLIBCXXABI_USE_LLVM_UNWINDER=ON \
		-DLIBUNWIND_ENABLE_SHARED=OFF -DLIBUNWIND_ENABLE_STATIC=ON \
		-DLIBCXXABI_ENABLE_SHARED=OFF -DLIBCXXABI_ENABLE_STATIC=ON \
		-DLIBCXX_ENABLE_SHARED=OFF -DLIBCXX_ENABLE_STATIC=ON \
		-DLIBCXX_ENABLE_STATIC_ABI_LIBRARY=ON -DLIBCXX_HAS_WIN32_THREAD_API=ON \
		-DLIBCXX_CXX_ABI=libcxxabi \
		-DLIBCXX_INCLUDE_TESTS=OFF -DLIBCXXABI_INCLUDE_TESTS=OFF \
		-DLIBUNWIND_INCLUDE_TESTS=OFF -DLIBCXX_INCLUDE_BENCHMARKS=OFF \
		-DLIBCXX_INCLUDE_DOCS=OFF -DLIBUNWIND_INCLUDE_DOCS=OFF \
		-DLLVM_INCLUDE_TESTS=OFF -DLLVM_INCLUDE_DOCS=OFF
	quiet runtimes cmake --build "$work/runtimes" -j"$jobs"
	quiet runtimes cmake --install "$work/runtimes"
	say "libc++, libc++abi and libunwind built"

	rm -rf "$work"
	echo "$stamp" >"$prefix/built-from"
	say "compiler ready in $prefix"
}

# Wine's loader starts new processes, and its server, by running its own
# files again; without binfmt_misc the kernel cannot, so each such file
# becomes a shell script that starts the real one under qemu, with the
# unpacked folder as the root it looks up its libraries in.
write_wine_shims() {
	local qemu=$1 lib=$wine_root/root/usr/lib/wine
	mv "$lib/wine64" "$lib/wine64-aarch64"
	cat >"$lib/wine64" <<-EOF
	#!/bin/sh
	WINELOADERNOEXEC=1 exec $qemu -0 "\$0" -L $wine_root/root $lib/wine64-aarch64 "\$@"
	EOF
	cat >"$lib/wineserver" <<-EOF
	#!/bin/sh
	exec $qemu -L $wine_root/root $lib/wineserver64 -p0 "\$@"
	EOF
	mkdir -p "$wine_root/bin"
	cat >"$wine_root/bin/wine" <<-EOF
	#!/bin/sh
	exec $lib/wine64 "\$@"
	EOF
	cat >"$wine_root/bin/wineboot" <<-EOF
	#!/bin/sh
	exec $lib/wine64 wineboot "\$@"
	EOF
	cat >"$wine_root/bin/wineserver" <<-EOF
	#!/bin/sh
	exec $lib/wineserver "\$@"
	EOF
	chmod +x "$lib/wine64" "$lib/wineserver" "$wine_root/bin/"*
}

build_wine() {
	local qemu
	qemu=$(command -v qemu-aarch64-static) ||
		{ say "qemu-aarch64-static is missing: run scripts/install-deps.sh arm64-wine"; exit 1; }
	private_apt
	local wine stamp
	wine=$(apt-cache policy wine64 | sed -n 's/^ *Candidate: //p')
	stamp="wine64:arm64 $wine; $("$qemu" --version | head -1); script $script_sum; in $wine_root"
	if [ "$(cat "$wine_root/built-from" 2>/dev/null)" = "$stamp" ]; then
		say "arm64 Wine up to date ($stamp)"
		return
	fi
	say "unpacking the arm64 Wine $wine"
	apt-get clean
	quiet wine apt-get install -d -y --no-install-recommends "wine64=$wine" libwine
	rm -rf "$wine_root"
	mkdir -p "$wine_root/root"
	local deb
	for deb in "$top"/apt/cache/archives/*.deb; do
		dpkg-deb -x "$deb" "$wine_root/root"
	done
	write_wine_shims "$qemu"
	echo "$stamp" >"$wine_root/built-from"
	say "arm64 Wine ready: $wine_root/bin/wine"
}

[ $# -gt 0 ] || { echo "usage: arm64-toolchain.sh compiler|wine ..." >&2; exit 2; }
for part in "$@"; do
	case $part in
	compiler) build_compiler ;;
	wine) build_wine ;;
	*) echo "arm64-toolchain.sh: unknown part '$part'" >&2; exit 2 ;;
	esac
done
