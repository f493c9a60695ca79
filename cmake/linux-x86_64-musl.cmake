# x86_64 Linux on musl (Alpine, say):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/linux-x86_64-musl.cmake (Debian's musl-tools)
set(QUENDRIX_MUSL_MACHINE x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl-common.cmake)
