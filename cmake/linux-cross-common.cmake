# Shared by the toolchain files of the other Linux machines (Debian's cross
# compilers): expects QUENDRIX_CROSS_PROCESSOR (as CMake and qemu name it)
# and QUENDRIX_CROSS_TRIPLE (as Debian names the toolchain). ctest runs the
# programs under qemu-user with the cross C library as their root, named in
# QEMU_LD_PREFIX (which the programs' environment keeps, so that a dynamic
# program that they start under binfmt_misc finds its loader there too).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUENDRIX_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${QUENDRIX_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${QUENDRIX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUENDRIX_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${QUENDRIX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR env QEMU_LD_PREFIX=/usr/${QUENDRIX_CROSS_TRIPLE} qemu-${QUENDRIX_CROSS_PROCESSOR}-static)
