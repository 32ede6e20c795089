#!/bin/bash
# Builds the same sources twice more, in folders of different names and
# depths, and checks that each program is identical in all three.
#
#   reproducible.sh SOURCE_DIR PRESET EXE...
set -eu
source_dir=$1 preset=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tree in "$work/a" "$work/somewhere/much/deeper/b"; do
	mkdir -p "$tree"
	(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
		xargs -0 cp --parents -t "$tree")
	# A toolchain built into the tree (the ARM64 one) is shared, not rebuilt.
	if [ -d "$source_dir/build/toolchain" ]; then
		mkdir -p "$tree/build"
		ln -s "$source_dir/build/toolchain" "$tree/build/toolchain"
	fi
	(cd "$tree" && cmake --preset "$preset" -DBUILD_TESTING=OFF >/dev/null &&
		cmake --build --preset "$preset" >/dev/null)
	for exe in "$@"; do
		cmp "$exe" "$tree/build/$preset/$(basename "$exe")"
	done
done
for exe in "$@"; do
	echo "ok: identical builds of $(basename "$exe") in three folders"
done
