# libcurl built into the agent: Debian's own `curl` source package (the
# version of the installed libcurl4, Debian's patches applied), fetched once
# by scripts/fetch-sources into the source cache, configured for HTTP and
# HTTPS only over Debian's static OpenSSL 3, and built as a static library
# inside the build tree. Defines the target `pelmora::curl`.
#
# A security update of libcurl4 or libssl3 therefore means a rebuild of the
# agent: bootstrap fetches the new source, and the build picks it up.

include(ExternalProject)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)

if(NOT PELMORA_CURL_SOURCE_DIR)
  execute_process(
    COMMAND dpkg-query -W -f=\${source:Version} libcurl4
    OUTPUT_VARIABLE _curl_version
    RESULT_VARIABLE _curl_query
    ERROR_QUIET)
  if(NOT _curl_query EQUAL 0 OR _curl_version STREQUAL "")
    message(FATAL_ERROR "libcurl4 is not installed, so the curl source to build is unknown: "
                        "run scripts/bootstrap, or set PELMORA_CURL_SOURCE_DIR")
  endif()
  set(_curl_dir "${PELMORA_SOURCE_CACHE}/curl_${_curl_version}")
  if(NOT EXISTS "${_curl_dir}/.complete")
    message(FATAL_ERROR "No curl ${_curl_version} source in ${PELMORA_SOURCE_CACHE}: run scripts/bootstrap "
                        "(or configure with -DPELMORA_SYSTEM_CURL=ON to link the shared libcurl)")
  endif()
  set(PELMORA_CURL_SOURCE_DIR "${_curl_dir}")
endif()
message(STATUS "libcurl built in from ${PELMORA_CURL_SOURCE_DIR}")

# The C flags the build is configured with (CFLAGS in the environment at the
# first configure, or -DCMAKE_C_FLAGS=...) reach the built-in libcurl too, so
# a package build compiles it with the same hardening (scripts/package sets
# dpkg-buildflags' CFLAGS and CPPFLAGS: stack protector, _FORTIFY_SOURCE,
# -fcf-protection) as the agent's own code.
set(_curl_c_flags "${CMAKE_C_FLAGS}")
if(PELMORA_GC_SECTIONS)
  string(APPEND _curl_c_flags " -ffunction-sections -fdata-sections")
endif()
string(STRIP "${_curl_c_flags}" _curl_c_flags)

# The resolver: curl's thread running getaddrinfo, or c-ares for a static
# program (Debian's libcares.a; it reads /etc/hosts and /etc/resolv.conf
# itself and loads nothing at run time).
if(PELMORA_STATIC)
  find_path(PELMORA_CARES_INCLUDE_DIR ares.h REQUIRED)
  find_library(PELMORA_CARES_LIBRARY NAMES libcares.a REQUIRED)
  set(_curl_resolver -DENABLE_ARES=ON -DENABLE_THREADED_RESOLVER=OFF
      -DCARES_INCLUDE_DIR=${PELMORA_CARES_INCLUDE_DIR} -DCARES_LIBRARY=${PELMORA_CARES_LIBRARY})
  set(_curl_resolver_libraries "${PELMORA_CARES_LIBRARY}")
else()
  set(_curl_resolver -DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON)
  set(_curl_resolver_libraries "")
endif()
# A cross build hands its toolchain on, so curl is built for the same target.
set(_curl_toolchain "")
if(CMAKE_TOOLCHAIN_FILE)
  get_filename_component(_toolchain_file "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE)
  set(_curl_toolchain "-DCMAKE_TOOLCHAIN_FILE=${_toolchain_file}")
  if(PELMORA_SYSROOT)
    list(APPEND _curl_toolchain "-DPELMORA_SYSROOT=${PELMORA_SYSROOT}")
  endif()
endif()

set(_curl_prefix "${CMAKE_BINARY_DIR}/_deps/curl")
set(_curl_library "${_curl_prefix}/lib/libcurl.a")

# Only what the agent uses: HTTP and HTTPS over OpenSSL, proxies, Basic
# authentication. No other protocol, no cookies, HSTS, alt-svc, DoH, MIME,
# netrc, NTLM/Digest, compression, IDN, PSL, HTTP/2, SSH or GSSAPI. No
# built-in CA locations: the agent names its trust store itself. OpenSSL is
# not told to load openssl.cnf (the agent sets every TLS option it needs).
ExternalProject_Add(curl_build
  SOURCE_DIR "${PELMORA_CURL_SOURCE_DIR}"
  PREFIX "${CMAKE_BINARY_DIR}/_deps/curl-build"
  INSTALL_DIR "${_curl_prefix}"
  CMAKE_ARGS
    -G Ninja
    ${_curl_toolchain}
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
    "-DCMAKE_C_FLAGS=${_curl_c_flags}"
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_CURL_EXE=OFF
    -DBUILD_TESTING=OFF
    -DENABLE_MANUAL=OFF
    -DCURL_ENABLE_EXPORT_TARGET=ON
    -DPICKY_COMPILER=OFF
    -DHTTP_ONLY=ON
    -DCURL_USE_OPENSSL=ON
    -DOPENSSL_USE_STATIC_LIBS=TRUE
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
    -DCURL_CA_BUNDLE=none
    -DCURL_CA_PATH=none
    -DCURL_CA_FALLBACK=OFF
    -DCURL_DISABLE_ALTSVC=ON
    -DCURL_DISABLE_COOKIES=ON
    -DCURL_DISABLE_CRYPTO_AUTH=ON
    -DCURL_DISABLE_DOH=ON
    -DCURL_DISABLE_GETOPTIONS=ON
    -DCURL_DISABLE_HSTS=ON
    -DCURL_DISABLE_LIBCURL_OPTION=ON
    -DCURL_DISABLE_MIME=ON
    -DCURL_DISABLE_NETRC=ON
    -DCURL_DISABLE_NTLM=ON
    -DCURL_DISABLE_PROGRESS_METER=ON
    -DENABLE_UNIX_SOCKETS=OFF
    -DENABLE_WEBSOCKETS=OFF
    -DENABLE_IPV6=ON
    -DUSE_NGHTTP2=OFF
    -DUSE_LIBIDN2=OFF
    -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_GSSAPI=OFF
    -DCURL_ZLIB=OFF
    -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF
    ${_curl_resolver}
  BUILD_BYPRODUCTS "${_curl_library}"
  CONFIGURE_HANDLED_BY_BUILD ON
  USES_TERMINAL_CONFIGURE OFF
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON)

# Its configure and build write to logs only (under
# _deps/curl-build/src/curl_build-stamp/, shown when a step fails): say what
# the quiet minutes are before they start.
ExternalProject_Add_Step(curl_build announce
  COMMAND ${CMAKE_COMMAND} -E echo
          "libcurl: configuring and building it into the agent, once per build tree (1 to 3 minutes, quiet)"
  DEPENDEES patch
  DEPENDERS configure)

file(MAKE_DIRECTORY "${_curl_prefix}/include")
add_library(pelmora_curl INTERFACE)
add_dependencies(pelmora_curl curl_build)
target_include_directories(pelmora_curl SYSTEM INTERFACE "${_curl_prefix}/include")
target_compile_definitions(pelmora_curl INTERFACE CURL_STATICLIB)
target_link_libraries(pelmora_curl INTERFACE "${_curl_library}" ${_curl_resolver_libraries} OpenSSL::SSL OpenSSL::Crypto
                                             Threads::Threads ${CMAKE_DL_LIBS})
add_library(pelmora::curl ALIAS pelmora_curl)
