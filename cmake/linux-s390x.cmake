# Linux on IBM Z (big-endian): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/linux-s390x.cmake
# (Debian's g++-s390x-linux-gnu, the programs run under qemu-s390x-static)
set(QUENDRIX_CROSS_PROCESSOR s390x)
set(QUENDRIX_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
