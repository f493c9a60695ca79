# The release archive of a build: cmake --build BUILD --target package makes
# BUILD/package/Quendrix-<version>-<platform>.tar.gz (Linux) or .zip
# (Windows) and a SHA256SUMS beside it. One folder inside, holding the
# library, the stand-in analyser, the demo jar, the host class's source, the
# one jar, the users' README and the LICENSE, side by side as they are used.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(QUENDRIX_PACKAGE_NAME Quendrix-${PROJECT_VERSION}-${QUENDRIX_PLATFORM})

# The one jar in the archive: this build's own, which carries its library;
# scripts/release names the jar of every platform instead.
set(QUENDRIX_ARCHIVE_JAR ${QUENDRIX_ONE_JAR} CACHE FILEPATH "The one jar that the release archive ships")
# As targets, so that CPACK_STRIP_FILES strips them (with the toolchain's
# strip): no symbol table and no debug sections in the archive.
install(TARGETS Quendrix zurevoro RUNTIME DESTINATION . LIBRARY DESTINATION .)
install(FILES ${CMAKE_BINARY_DIR}/java/quendrix.jar
              ${PROJECT_SOURCE_DIR}/java/Quendrix.java
              ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION .)
install(FILES ${QUENDRIX_ARCHIVE_JAR} DESTINATION . RENAME quendrix-${PROJECT_VERSION}.jar)
# The users' README, in place of the developers'.
install(FILES ${PROJECT_SOURCE_DIR}/java/README-archive.md DESTINATION . RENAME README.md)

set(CPACK_PACKAGE_NAME Quendrix)
set(CPACK_PACKAGE_VENDOR "The Quendrix authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${QUENDRIX_PACKAGE_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The binaries are shipped stripped.
set(CPACK_STRIP_FILES TRUE)
set(CMAKE_INSTALL_DO_STRIP TRUE)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/write-sha256sums.cmake)
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
