# TRAMELLO_VERSION: the package's version, from the project() line alone.
# The commit tagged v<version> is the release and gets the bare version;
# any other commit gets <version>+git<n>.<hash>, with n the number of commits
# in its history (so that later builds sort later, even across a tag) and
# the abbreviated commit hash. A source tree without git metadata (an export)
# gets the bare version, and says so; -DTRAMELLO_VERSION=... overrides.
# TRAMELLO_VERSION_DATE is the commit's date (or the build's, honouring
# SOURCE_DATE_EPOCH), in the form a Debian changelog wants.
if(NOT TRAMELLO_VERSION)
  set(TRAMELLO_VERSION "${PROJECT_VERSION}")
  find_package(Git QUIET)
  set(hash "")
  if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short HEAD
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(hash "")
    endif()
  endif()
  if(hash)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND "${GIT_EXECUTABLE}" tag --points-at HEAD
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE tags OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REPLACE "\n" ";" tags "${tags}")
    if(NOT "v${PROJECT_VERSION}" IN_LIST tags)
      set(TRAMELLO_VERSION "${PROJECT_VERSION}+git${count}.${hash}")
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%aD
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE TRAMELLO_VERSION_DATE
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    message(STATUS "No git metadata: version ${TRAMELLO_VERSION} "
                   "(pass -DTRAMELLO_VERSION=... to say which build this is)")
  endif()
endif()
if(NOT TRAMELLO_VERSION_DATE)
  string(TIMESTAMP TRAMELLO_VERSION_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
message(STATUS "Tramello version ${TRAMELLO_VERSION}")
