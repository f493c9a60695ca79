# Makes the release archive afresh, unpacks it as a user would, checks that
# it holds what it should and that SHA256SUMS vouches for it, and runs a
# check of the library in it: LOADER with @DIR@ standing for the unpacked
# folder; its output must be EXPECTED.
# Expects: CPACK, CONFIG, WORK_DIR, NAME, ARCHIVE_SUFFIX, FILES (the names
# the folder must hold), LOADER, EXPECTED; lists in FILES and LOADER are
# separated by "|". Line ends in the output count as LF.
string(REPLACE "|" ";" FILES "${FILES}")
string(REPLACE "|" ";" LOADER "${LOADER}")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/unpacked" "${WORK_DIR}/cwd")
execute_process(COMMAND "${CPACK}" --config "${CONFIG}" -B "${WORK_DIR}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()

set(archive "${WORK_DIR}/${NAME}${ARCHIVE_SUFFIX}")
if(NOT EXISTS "${archive}")
  message(FATAL_ERROR "no archive ${archive}")
endif()
file(SHA256 "${archive}" hash)
file(READ "${WORK_DIR}/SHA256SUMS" sums)
if(NOT sums STREQUAL "${hash}  ${NAME}${ARCHIVE_SUFFIX}\n")
  message(FATAL_ERROR "SHA256SUMS does not vouch for the archive:\n${sums}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${archive}"
  WORKING_DIRECTORY "${WORK_DIR}/unpacked" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the archive does not unpack")
endif()
file(GLOB_RECURSE held RELATIVE "${WORK_DIR}/unpacked" "${WORK_DIR}/unpacked/*")
list(SORT held)
set(expected "")
foreach(name IN LISTS FILES)
  list(APPEND expected "${NAME}/${name}")
endforeach()
list(SORT expected)
if(NOT held STREQUAL expected)
  message(FATAL_ERROR "the archive holds:\n  ${held}\nexpected:\n  ${expected}")
endif()

set(dir "${WORK_DIR}/unpacked/${NAME}")
string(REPLACE "@DIR@" "${dir}" loader "${LOADER}")
set(ENV{PATH} "${dir}:$ENV{PATH}")
execute_process(COMMAND ${loader} WORKING_DIRECTORY "${WORK_DIR}/cwd"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
string(REPLACE "\r" "" output "${output}")
if(NOT result EQUAL 0 OR NOT output STREQUAL EXPECTED OR errors MATCHES "WARNING")
  message(FATAL_ERROR "the unpacked library does not work (exit ${result}):\n"
                      "${output}${errors}\nexpected:\n${EXPECTED}")
endif()
message(STATUS "${NAME}: ${held}")
