# 64-bit ARM Linux on musl: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64-musl.cmake
# (Debian's g++-aarch64-linux-gnu with musl-dev:arm64; the programs run under
# qemu-aarch64-static, musl's through its loader /lib/ld-musl-aarch64.so.1).
set(QUENDRIX_MUSL_MACHINE aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl-common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/linux-aarch64.cmake)
