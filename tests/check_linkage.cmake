# Fails unless the Linux library loads on every C library since the floor:
# no versioned need newer than GLIBC_<FLOOR>, no version of any other library
# (the C++ runtime's or libgcc's), and no NEEDED library beyond the C
# library's own.
# Expects: READELF, LIBRARY, FLOOR (such as 2.17); or, for a musl build,
# LIBC=musl, where the one NEEDED library is musl's libc.so and no symbol is
# versioned at all.
execute_process(COMMAND "${READELF}" -W -d -V "${LIBRARY}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()

set(problems "")
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${listing}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" name "${entry}")
  if(LIBC STREQUAL "musl")
    if(NOT name STREQUAL "libc.so")
      string(APPEND problems "  NEEDED ${name}\n")
    endif()
  elseif(NOT name MATCHES "^(libc\\.so\\.6|libdl\\.so\\.2)$")
    string(APPEND problems "  NEEDED ${name}\n")
  endif()
endforeach()

# The version needs: "Name: GLIBC_2.14  Flags: none  Version: 5".
string(REGEX MATCH "Version needs section.*" needs "${listing}")
string(REGEX MATCHALL "Name: [^ \n]+" versions "${needs}")
foreach(entry IN LISTS versions)
  string(REPLACE "Name: " "" version "${entry}")
  if(LIBC STREQUAL "musl")
    string(APPEND problems "  needs ${version}, and musl versions nothing\n")
  elseif(version MATCHES "^GLIBC_([0-9.]+)$")
    if(CMAKE_MATCH_1 VERSION_GREATER FLOOR)
      string(APPEND problems "  needs ${version}, newer than GLIBC_${FLOOR}\n")
    endif()
  else()
    string(APPEND problems "  needs ${version}, which is no C library version\n")
  endif()
endforeach()

if(LIBC STREQUAL "musl")
  if(NOT needed MATCHES "libc\\.so\\]")
    string(APPEND problems "  no NEEDED libc.so\n")
  endif()
  if(problems)
    message(FATAL_ERROR "${LIBRARY} is no library of musl's alone:\n${problems}")
  endif()
  message(STATUS "linkage: musl's libc.so alone, no versions")
  return()
endif()
if(problems)
  message(FATAL_ERROR "${LIBRARY} would not load on every C library since glibc ${FLOOR}:\n${problems}")
endif()
list(LENGTH versions count)
message(STATUS "linkage: ${count} versions, none newer than GLIBC_${FLOOR}")
