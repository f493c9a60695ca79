# Fails unless the library exports exactly its JNI entry points, as
# src/jni/entry_points.txt lists them.
# Expects: TOOL (nm or objdump), MODE (elf or pe), LIBRARY, ENTRY_POINTS.
if(MODE STREQUAL "elf")
  execute_process(COMMAND "${TOOL}" -D --defined-only "${LIBRARY}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  string(REGEX MATCHALL "[TtDdBbWwVvRr] [^\n]+" symbols "${listing}")
  list(TRANSFORM symbols REPLACE "^. " "")
else()
  execute_process(COMMAND "${TOOL}" -p "${LIBRARY}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  # Brackets would upset CMake's lists: "[   0] name" becomes "<   0> name".
  string(REPLACE "[" "<" listing "${listing}")
  string(REPLACE "]" ">" listing "${listing}")
  string(REGEX MATCH "<Ordinal/Name Pointer> Table\n([^\n]*< *[0-9]+> [^\n]*\n)*" table "${listing}")
  string(REGEX MATCHALL "< *[0-9]+> [^\n]+" symbols "${table}")
  list(TRANSFORM symbols REPLACE "^< *[0-9]+> " "")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TOOL} failed on ${LIBRARY}")
endif()
list(SORT symbols)
file(STRINGS "${ENTRY_POINTS}" expected REGEX "^[A-Za-z]")
list(SORT expected)
if(NOT symbols STREQUAL expected)
  message(FATAL_ERROR "exported: ${symbols}\nexpected: ${expected}")
endif()
message(STATUS "exports: ${symbols}")
