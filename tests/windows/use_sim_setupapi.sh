#!/bin/bash
# Puts the simulated layer's SETUPAPI.dll into the test prefix, where the
# system's stands, and has Wine load it for vexlin.exe and vexlin-record.exe
# alone: every other program, and a run that asks for setupapi=b, keeps
# Wine's own.
#
#   use_sim_setupapi.sh DLL BITS
set -eu
dll=$1 bits=$2
windows=$WINEPREFIX/drive_c/windows
dir=$windows/system32
if [ "$bits" = 32 ] && [ -d "$windows/syswow64" ]; then
	dir=$windows/syswow64
fi
cp "$dll" "$dir/setupapi.dll"
for program in vexlin.exe vexlin-record.exe; do
	wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$program\\DllOverrides" \
		/v setupapi /d native /f >/dev/null
done
wineserver --wait
echo "ok: $dll is the programs' setupapi.dll in $dir"
