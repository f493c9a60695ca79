# 64-bit ARM Linux: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64.cmake
# (Debian's g++-aarch64-linux-gnu, the programs run under qemu-aarch64-static)
set(QUENDRIX_CROSS_PROCESSOR aarch64)
set(QUENDRIX_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
