# The JDK whose javac is on PATH, unless JAVA_HOME names one: Debian does not
# always have a default-java link for FindJNI to follow.
if(NOT DEFINED JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
  find_program(QUENDRIX_JAVAC javac NO_CMAKE_FIND_ROOT_PATH)
  if(QUENDRIX_JAVAC)
    file(REAL_PATH "${QUENDRIX_JAVAC}" _quendrix_javac)
    get_filename_component(_quendrix_jdk_bin "${_quendrix_javac}" DIRECTORY)
    get_filename_component(JAVA_HOME "${_quendrix_jdk_bin}" DIRECTORY)
  endif()
endif()

# Finds jni.h. A native build takes the JDK's headers through FindJNI; a
# Windows cross build takes the JDK's platform-neutral jni.h with the small
# jni_md.h of cmake/win32, since no Windows JDK is at hand.
if(CMAKE_CROSSCOMPILING AND WIN32)
  find_path(QUENDRIX_JNI_H_DIR jni.h
    HINTS ${JAVA_HOME}/include $ENV{JAVA_HOME}/include
    PATHS /usr/lib/jvm/default-java/include
    NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QUENDRIX_JNI_H_DIR)
    message(FATAL_ERROR "jni.h not found: install a JDK or set JAVA_HOME")
  endif()
  set(QUENDRIX_JNI_INCLUDE_DIRS ${CMAKE_CURRENT_LIST_DIR}/win32 ${QUENDRIX_JNI_H_DIR})
else()
  find_package(JNI REQUIRED COMPONENTS JVM)
  set(QUENDRIX_JNI_INCLUDE_DIRS ${JNI_INCLUDE_DIRS})
endif()
