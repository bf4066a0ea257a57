# Cross build for 64-bit Arm (aarch64) on a Debian amd64 machine, static or
# dynamic:
#
#   cmake -S . -B build/arm64 -G Ninja [-DPELMORA_STATIC=ON] \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
#
# The compiler, the C library and libstdc++ are crossbuild-essential-arm64's;
# the archives and headers of the libraries the agent links come from the
# sysroot that scripts/fetch-sysroot makes (PELMORA_SYSROOT, default its
# place in the cache). Headers that are the same for every architecture
# (asio, nlohmann-json) are taken from this machine. Tests run under
# qemu-aarch64-static when it is installed. libcurl's own build gets this file
# and the sysroot handed on (cmake/bundled-curl.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT PELMORA_SYSROOT)
  if(DEFINED ENV{PELMORA_SYSROOT})
    set(PELMORA_SYSROOT "$ENV{PELMORA_SYSROOT}")
  else()
    include("${CMAKE_CURRENT_LIST_DIR}/cache-dir.cmake")
    set(PELMORA_SYSROOT "${_pelmora_cache}/sysroot/arm64")
  endif()
endif()
if(NOT EXISTS "${PELMORA_SYSROOT}/.complete")
  message(FATAL_ERROR "No arm64 sysroot in ${PELMORA_SYSROOT}: run scripts/fetch-sysroot arm64")
endif()
set(PELMORA_SYSROOT "${PELMORA_SYSROOT}" CACHE PATH "The arm64 libraries' sysroot (scripts/fetch-sysroot)")
# try_compile projects read this file again and need the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELMORA_SYSROOT)

# The sysroot first, then this machine for architecture-independent headers
# and CMake packages; programs (pkg-config, qemu) always from this machine.
set(CMAKE_FIND_ROOT_PATH "${PELMORA_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# The multiarch headers (OpenSSL's configuration.h) sit beside the common ones.
# Given as standard include directories, so they stay when a project sets
# its own CMAKE_C_FLAGS (as libcurl's build is given).
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${PELMORA_SYSROOT}/usr/include/aarch64-linux-gnu")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${PELMORA_SYSROOT}/usr/include/aarch64-linux-gnu")

# A dynamic program links the sysroot's shared libraries, whose own needs
# (libidn2's libunistring) the linker finds there too.
set(CMAKE_C_STANDARD_LIBRARIES "-Wl,-rpath-link,${PELMORA_SYSROOT}/usr/lib/aarch64-linux-gnu")
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,-rpath-link,${PELMORA_SYSROOT}/usr/lib/aarch64-linux-gnu")

set(ENV{PKG_CONFIG_LIBDIR} "${PELMORA_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${PELMORA_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${PELMORA_SYSROOT}")

if(EXISTS /usr/bin/qemu-aarch64-static)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
endif()
