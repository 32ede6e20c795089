#!/bin/bash
# Builds the same sources twice more, in folders of different names and
# depths, and checks that all three programs are identical.
#
#   reproducible.sh SOURCE_DIR PRESET EXE
set -eu
source_dir=$1 preset=$2 exe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tree in "$work/a" "$work/somewhere/much/deeper/b"; do
	mkdir -p "$tree"
	(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
		xargs -0 cp --parents -t "$tree")
	(cd "$tree" && cmake --preset "$preset" -DBUILD_TESTING=OFF >/dev/null &&
		cmake --build --preset "$preset" >/dev/null)
	cmp "$exe" "$tree/build/$preset/vexlin.exe"
done
echo "ok: identical builds of $(basename "$exe") in three folders"
