# Shared by the toolchain files of the musl builds: expects
# QUENDRIX_MUSL_MACHINE (x86_64 or aarch64). The library is compiled and
# linked with the compiler's own driver and musl's specs (Debian's
# musl-tools, or musl-dev:arm64 through dpkg's multiarch), against musl's C
# headers and the C++ headers of src/cxx_over_c, since those of the C++
# runtime are configured for glibc. The analyser and the test programs that
# need no musl are linked statically as in the other builds.
set(QUENDRIX_LIBC musl)
set(QUENDRIX_MUSL_SPECS /usr/lib/${QUENDRIX_MUSL_MACHINE}-linux-musl/musl-gcc.specs)
set(QUENDRIX_MUSL_LOADER /lib/ld-musl-${QUENDRIX_MUSL_MACHINE}.so.1)
