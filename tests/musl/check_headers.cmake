# Fails when the musl build of the library took a header from anywhere but
# musl's C headers, the JDK's JNI headers and the project's own: the C++
# runtime's headers are configured for glibc.
# Expects: DEPENDS (the folder of the objects' .o.d files), MUSL_INCLUDE,
# SOURCE (the project's folder).
file(GLOB lists "${DEPENDS}/*.o.d")
if(NOT lists)
  message(FATAL_ERROR "no dependency files in ${DEPENDS}")
endif()
set(foreign "")
foreach(list IN LISTS lists)
  file(READ "${list}" text)
  string(REGEX MATCHALL "/[^ \\\n]+\\.h[^ \\\n]*|/[^ \\\n]+/c\\+\\+/[^ \\\n]+" headers "${text}")
  foreach(header IN LISTS headers)
    if(NOT header MATCHES "^(${MUSL_INCLUDE}|${SOURCE}|.*/include/(linux/)?jni(_md)?\\.h$)")
      list(APPEND foreign "${header}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES foreign)
if(foreign)
  list(JOIN foreign "\n  " shown)
  message(FATAL_ERROR "headers from outside musl's C library:\n  ${shown}")
endif()
list(LENGTH lists count)
message(STATUS "headers: ${count} units, musl's, the JDK's and the project's alone")
