# Linux on IBM Power, little-endian: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/linux-ppc64le.cmake
# (Debian's g++-powerpc64le-linux-gnu, the programs run under qemu-ppc64le-static)
set(QUENDRIX_CROSS_PROCESSOR ppc64le)
set(QUENDRIX_CROSS_TRIPLE powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
