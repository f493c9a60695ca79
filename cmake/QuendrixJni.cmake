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

# Finds jni.h. A native build takes the JDK's headers through FindJNI. A cross
# build takes the build machine's JDK's platform-neutral jni.h; for Windows
# with the small jni_md.h of cmake/win32, since no Windows JDK is at hand, for
# another Linux with the JDK's own linux/jni_md.h, which fits every Linux.
if(CMAKE_CROSSCOMPILING)
  find_path(QUENDRIX_JNI_H_DIR jni.h
    HINTS ${JAVA_HOME}/include $ENV{JAVA_HOME}/include
    PATHS /usr/lib/jvm/default-java/include
    NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QUENDRIX_JNI_H_DIR)
    message(FATAL_ERROR "jni.h not found: install a JDK or set JAVA_HOME")
  endif()
  if(WIN32)
    set(QUENDRIX_JNI_INCLUDE_DIRS ${CMAKE_CURRENT_LIST_DIR}/win32 ${QUENDRIX_JNI_H_DIR})
  else()
    set(QUENDRIX_JNI_INCLUDE_DIRS ${QUENDRIX_JNI_H_DIR} ${QUENDRIX_JNI_H_DIR}/linux)
  endif()
else()
  find_package(JNI REQUIRED COMPONENTS JVM)
  set(QUENDRIX_JNI_INCLUDE_DIRS ${JNI_INCLUDE_DIRS})
endif()
