# The platform key of this build, as the release archives and the one jar
# name it: linux-x86_64, linux-aarch64-musl, windows-x86, windows-x64, ...
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QUENDRIX_PLATFORM windows-x64)
  else()
    set(QUENDRIX_PLATFORM windows-x86)
  endif()
else()
  string(TOLOWER "linux-${CMAKE_SYSTEM_PROCESSOR}" QUENDRIX_PLATFORM)
  if(QUENDRIX_LIBC STREQUAL "musl")
    string(APPEND QUENDRIX_PLATFORM -musl)
  endif()
endif()
