# Runs the JUnit suite on a real JVM with -Xcheck:jni in a fresh current
# directory of its own, and fails on any JNI warning as on any failed test.
# Expects: JAVA, JUNIT_JAR, CLASS_PATH, LIBRARY_DIR, ANALYSER_DIR, FIXTURE,
# WORK_DIR, SELECT (a JUnit selector such as --select-class=QuendrixTest);
# optional: JVM_OPTIONS, PRELOAD (a sanitizer runtime to preload), LOCALE
# (the JVM's LC_ALL).
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(ENV{PATH} "${ANALYSER_DIR}:$ENV{PATH}")
set(ENV{QUENDRIX_PROBE} "inherited")
if(LOCALE)
  set(ENV{LC_ALL} "${LOCALE}")
endif()
if(PRELOAD)
  set(ENV{LD_PRELOAD} "${PRELOAD}")
  set(ENV{ASAN_OPTIONS} "handle_segv=0:detect_leaks=0:abort_on_error=1")
  set(ENV{UBSAN_OPTIONS} "halt_on_error=1:print_stacktrace=1")
endif()
# Beside the work folder, under a name that does not begin with the folder's.
get_filename_component(parent "${WORK_DIR}" DIRECTORY)
get_filename_component(name "${WORK_DIR}" NAME)
set(log "${parent}/output-of-${name}.log")
execute_process(
  COMMAND "${JAVA}" -Xcheck:jni -Djava.library.path=${LIBRARY_DIR}
          -Dquendrix.fixture=${FIXTURE} ${JVM_OPTIONS}
          -jar "${JUNIT_JAR}" --disable-banner --disable-ansi-colors --fail-if-no-tests
          --details=tree --class-path "${CLASS_PATH}" ${SELECT}
  WORKING_DIRECTORY "${WORK_DIR}"
  # A standard input with bytes in it, so that a test sees whether an
  # analyser reads the JVM's own.
  INPUT_FILE "${JUNIT_JAR}"
  RESULT_VARIABLE result
  # Into a file, searched line by line: a failing test's message may hold
  # megabytes, which a regular expression over one string takes minutes on.
  OUTPUT_FILE "${log}"
  ERROR_FILE "${log}")
file(READ "${log}" output)
message("${output}")
file(STRINGS "${log}" warnings ENCODING UTF-8 REGEX "WARNING in native method|WARNING: JNI|FATAL ERROR in native method")
file(REMOVE "${log}")
if(warnings)
  string(REPLACE ";" "\n" warnings "${warnings}")
  message(FATAL_ERROR "JNI checks reported problems:\n${warnings}")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "JUnit run failed (exit ${result})")
endif()
