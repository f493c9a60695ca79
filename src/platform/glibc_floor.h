// The C library functions whose default version is newer than the oldest
// glibc that the library loads on (2.17; 2.27 on riscv64), bound to their oldest version
// instead, by name for each architecture: an architecture not named here
// stops the build rather than silently raise the floor; and, for a program
// of the library's own (the keeper), the version of __libc_start_main that
// its start calls. Included by the units that use each.
#ifndef QUENDRIX_GLIBC_FLOOR_H
#define QUENDRIX_GLIBC_FLOOR_H

#include <fcntl.h>
#include <sys/stat.h>

// A sanitizer build is never shipped, and its runtime's interceptors do not
// go with the old versions of stat: it takes the C library's own.
#if defined(__GLIBC__) && !defined(QUENDRIX_SANITIZE_BUILD)

// fstatat is a function of its own from glibc 2.33 on; before, it was a
// wrapper around __fxstatat, which every glibc still exports.
extern "C" int __fxstatat(int version, int folder, const char* path, struct stat* status, int flags);

#if defined(__x86_64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
__asm__(".symver dladdr,dladdr@GLIBC_2.2.5");
__asm__(".symver __fxstatat,__fxstatat@GLIBC_2.4");
#define QUENDRIX_START_MAIN_VERSION "GLIBC_2.2.5"
constexpr int STAT_LAYOUT = 1;  // _STAT_VER_LINUX
#elif defined(__aarch64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.17");
__asm__(".symver dladdr,dladdr@GLIBC_2.17");
__asm__(".symver __fxstatat,__fxstatat@GLIBC_2.17");
#define QUENDRIX_START_MAIN_VERSION "GLIBC_2.17"
constexpr int STAT_LAYOUT = 0;  // _STAT_VER_KERNEL
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
__asm__(".symver dlsym,dlsym@GLIBC_2.17");
__asm__(".symver dladdr,dladdr@GLIBC_2.17");
__asm__(".symver __fxstatat,__fxstatat@GLIBC_2.17");
#define QUENDRIX_START_MAIN_VERSION "GLIBC_2.17"
constexpr int STAT_LAYOUT = 1;  // _STAT_VER_LINUX
#elif defined(__riscv) && __riscv_xlen == 64
// glibc's port begins at 2.27.
__asm__(".symver dlsym,dlsym@GLIBC_2.27");
__asm__(".symver dladdr,dladdr@GLIBC_2.27");
__asm__(".symver __fxstatat,__fxstatat@GLIBC_2.27");
#define QUENDRIX_START_MAIN_VERSION "GLIBC_2.27"
constexpr int STAT_LAYOUT = 0;  // _STAT_VER_KERNEL
#elif defined(__s390x__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2");
__asm__(".symver dladdr,dladdr@GLIBC_2.2");
__asm__(".symver __fxstatat,__fxstatat@GLIBC_2.4");
#define QUENDRIX_START_MAIN_VERSION "GLIBC_2.2"
constexpr int STAT_LAYOUT = 1;  // _STAT_VER_LINUX
#else
#error "name this architecture's oldest dlsym, dladdr and __fxstatat here, or the library needs glibc 2.34"
#endif

inline int statInFolder(int folder, const char* path, struct stat* status, int flags = 0) {
  return __fxstatat(STAT_LAYOUT, folder, path, status, flags);
}

#else  // another C library, or a sanitizer build: the C library's own functions

inline int statInFolder(int folder, const char* path, struct stat* status, int flags = 0) {
  return fstatat(folder, path, status, flags);
}

#endif

// What an open descriptor names: fstat by way of fstatat on the descriptor
// itself (AT_EMPTY_PATH, Linux 2.6.39 and later), which glibc's floor has.
inline int statOpen(int descriptor, struct stat* status) {
  return statInFolder(descriptor, "", status, AT_EMPTY_PATH);
}

#endif
