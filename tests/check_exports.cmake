# Fails unless the library exports exactly its JNI entry points: the six
# native methods under both class names that declare them, and the natives
# of the analyser instances.
# Expects: TOOL (nm or objdump), MODE (elf or pe), LIBRARY.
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
set(expected
  Java_Quendrix_finalAnalysis
  Java_Quendrix_getAnalysisExitStatus
  Java_Quendrix_getAnalysisResult
  Java_Quendrix_initAnalysis
  Java_Quendrix_makeAnalysis
  Java_Quendrix_setAnalysisTimeLimit
  Java_org_quendrix_AnalyserNatives_analyse
  Java_org_quendrix_AnalyserNatives_commandLine
  Java_org_quendrix_AnalyserNatives_discard
  Java_org_quendrix_AnalyserNatives_errorText
  Java_org_quendrix_AnalyserNatives_exitStatus
  Java_org_quendrix_AnalyserNatives_failure
  Java_org_quendrix_AnalyserNatives_free
  Java_org_quendrix_AnalyserNatives_open
  Java_org_quendrix_AnalyserNatives_readOutput
  Java_org_quendrix_AnalyserNatives_stop
  Java_org_quendrix_AnalyserNatives_systemMessage
  Java_org_quendrix_Quendrix_finalAnalysis
  Java_org_quendrix_Quendrix_getAnalysisExitStatus
  Java_org_quendrix_Quendrix_getAnalysisResult
  Java_org_quendrix_Quendrix_initAnalysis
  Java_org_quendrix_Quendrix_makeAnalysis
  Java_org_quendrix_Quendrix_setAnalysisTimeLimit)
if(NOT symbols STREQUAL expected)
  message(FATAL_ERROR "exported: ${symbols}\nexpected: ${expected}")
endif()
message(STATUS "exports: ${symbols}")
