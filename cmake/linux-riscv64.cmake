# 64-bit RISC-V Linux: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/linux-riscv64.cmake
# (Debian's g++-riscv64-linux-gnu, the programs run under qemu-riscv64-static).
# glibc's riscv64 port begins at 2.27, the library's floor there.
set(QUENDRIX_CROSS_PROCESSOR riscv64)
set(QUENDRIX_CROSS_TRIPLE riscv64-linux-gnu)
set(QUENDRIX_GLIBC_FLOOR 2.27)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
