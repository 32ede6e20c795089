# 64-bit Windows on ARM (ARM64), with Debian's clang-14, lld-14 and llvm-14
# and the runtime scripts/arm64-toolchain.sh builds into build/toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(VEXLIN_TRIPLE aarch64-w64-mingw32)

get_filename_component(VEXLIN_TOOLCHAIN_DIR
    "${CMAKE_CURRENT_LIST_DIR}/../build/toolchain/${VEXLIN_TRIPLE}" REALPATH)
if(NOT EXISTS "${VEXLIN_TOOLCHAIN_DIR}/built-from")
  message(FATAL_ERROR "The ARM64 toolchain is not built: run scripts/install-deps.sh arm64, then scripts/arm64-toolchain.sh compiler")
endif()
set(VEXLIN_SYSROOT "${VEXLIN_TOOLCHAIN_DIR}/sysroot/${VEXLIN_TRIPLE}")

set(CMAKE_C_COMPILER "${VEXLIN_TOOLCHAIN_DIR}/bin/${VEXLIN_TRIPLE}-clang")
set(CMAKE_CXX_COMPILER "${VEXLIN_TOOLCHAIN_DIR}/bin/${VEXLIN_TRIPLE}-clang++")
# Started by its own path, llvm-windres finds the clang beside it to
# preprocess with; started as /usr/bin/llvm-windres-14 it looks for an
# unversioned clang on PATH, which Debian's clang-14 does not give.
set(CMAKE_RC_COMPILER /usr/lib/llvm-14/bin/llvm-windres)
set(CMAKE_RC_FLAGS_INIT "--target=${VEXLIN_TRIPLE} -I${VEXLIN_SYSROOT}/include")
set(CMAKE_AR llvm-ar-14)
set(CMAKE_RANLIB llvm-ranlib-14)
set(CMAKE_OBJDUMP llvm-objdump-14)

set(CMAKE_FIND_ROOT_PATH "${VEXLIN_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# libc++abi unwinds with LLVM's libunwind; only the simulated layer's DLL
# uses the C++ library.
set(CMAKE_EXE_LINKER_FLAGS_INIT --unwindlib=libunwind)
set(CMAKE_SHARED_LINKER_FLAGS_INIT --unwindlib=libunwind)
