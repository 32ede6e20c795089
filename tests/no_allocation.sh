#!/bin/bash
# Fails when the tool's objects call an allocation function. The objects
# must also call what the tool is known to call, so that an empty or wrong
# object cannot pass.
#
#   no_allocation.sh NM OBJECT...
set -u
nm=$1
shift
undefined=$("$nm" --undefined-only --demangle "$@" | awk '{ print $2 }' | sort -u)
for needed in SetupDiGetClassDevsA CM_Get_Device_IDA strcmp SetDeviceStateById; do
	grep -q "^$needed" <<<"$undefined" || {
		echo "FAIL: $needed is not called: are these the tool's objects? $*"
		exit 1
	}
done
allocators=$(grep -E '^(malloc|calloc|realloc|free|strdup|strndup|aligned_alloc|posix_memalign|memalign|valloc|operator new|operator delete|__cxa_allocate_exception)' <<<"$undefined")
if [ -n "$allocators" ]; then
	echo "FAIL: the tool calls:"
	echo "$allocators"
	exit 1
fi
echo "ok: no allocation function is called by $*"
