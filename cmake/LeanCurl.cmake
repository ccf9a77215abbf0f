# Provides LeanCurl::libcurl: a static libcurl for HTTP and HTTPS only, built
# from Debian's curl source by build_lean_curl.sh. A process is started per
# message, and Debian's shared libcurl costs most of that start-up in loading
# libraries the program never uses.
#
# The library is built while CMake configures, not as a build step: the
# imported target then points at files that exist before anything compiles,
# and no parallel build can race on it. The script keeps a stamp in the build
# tree, so later configures reuse the library and cost a fraction of a second.
#
# Position independence follows the program. Code without PIC links only
# into a non-PIE executable, so libcurl is compiled that way only when the
# executables are sure to be linked -no-pie: CMAKE_POSITION_INDEPENDENT_CODE
# set to OFF and check_pie_supported() run before this file is included.
# Otherwise it is compiled with -fPIC, which links either way.
include_guard(GLOBAL)

# Builds of one tree may share the library (the sanitizer preset uses
# build/'s): the script's stamp holds its options, so a build that needs
# other ones makes the library again rather than taking the wrong one.
set(LEAN_CURL_DIR "${CMAKE_BINARY_DIR}/lean-curl" CACHE PATH
  "Where the lean libcurl is built, or found built with the same options")
set(_lean_curl_script "${CMAKE_CURRENT_LIST_DIR}/build_lean_curl.sh")

if(DEFINED CMAKE_POSITION_INDEPENDENT_CODE AND NOT CMAKE_POSITION_INDEPENDENT_CODE
   AND CMAKE_CXX_LINK_NO_PIE_SUPPORTED)
  set(_lean_curl_pic --no-pic)
else()
  set(_lean_curl_pic --pic)
endif()
cmake_host_system_information(RESULT _lean_curl_jobs QUERY NUMBER_OF_LOGICAL_CORES)

find_program(LEAN_CURL_BASH bash REQUIRED)
file(MAKE_DIRECTORY "${LEAN_CURL_DIR}")
message(STATUS "Lean libcurl: building or reusing ${LEAN_CURL_DIR} (${_lean_curl_pic})")
# The script prints its phases and progress itself and keeps each phase's
# output in a log of its own; a first build takes a few minutes.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "CC=${CMAKE_C_COMPILER}"
          "${LEAN_CURL_BASH}" "${_lean_curl_script}"
          --out "${LEAN_CURL_DIR}" ${_lean_curl_pic} --jobs ${_lean_curl_jobs}
  RESULT_VARIABLE _lean_curl_result)
if(NOT _lean_curl_result EQUAL 0)
  message(FATAL_ERROR
    "Building the lean libcurl failed (${_lean_curl_result}); see the lines above. "
    "Configure with -DHOLLOWMERE_LEAN_CURL=OFF to link Debian's shared "
    "libcurl instead.")
endif()
# An edited script changes what is built; let it trigger a reconfigure.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_lean_curl_script}")

# Looked up after the script ran, which checks first that the development
# packages these need are there and says which are missing.
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_library(LEAN_CURL_NGHTTP2_LIBRARY nghttp2 REQUIRED)

add_library(LeanCurl::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(LeanCurl::libcurl PROPERTIES
  IMPORTED_LOCATION "${LEAN_CURL_DIR}/install/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${LEAN_CURL_DIR}/install/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES
    "${LEAN_CURL_NGHTTP2_LIBRARY};OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
