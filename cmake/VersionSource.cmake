# Writes the source that gives the executable its version, run at every
# build (CMakeLists.txt, target tramello_version), so that a binary names
# the commit it was built from even when CMake was configured at an older
# one. The rule is cmake/Version.cmake's, the one the package's name
# follows. The file is rewritten only when the text changes, so that an
# unchanged version rebuilds nothing.
#
#   cmake -DPROJECT_VERSION=... -DPROJECT_SOURCE_DIR=... -DOUTPUT=... \
#         [-DTRAMELLO_VERSION=...] -P cmake/VersionSource.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/Version.cmake")
set(text "// Written by cmake/VersionSource.cmake at every build.\n#include \"shell/version.h\"\n\nconst char* tramelloVersion() { return \"${TRAMELLO_VERSION}\"; }\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
