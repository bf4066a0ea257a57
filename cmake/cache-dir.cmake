# The directory where the build and the scripts keep what is slow to fetch
# (Debian source packages, the arm64 sysroot): PELMORA_CACHE_DIR, else
# $XDG_CACHE_HOME/pelmora-agent, else ~/.cache/pelmora-agent. Read by the
# project and by the cross toolchain file, which CMake reads before it.
if(DEFINED ENV{PELMORA_CACHE_DIR})
  set(_pelmora_cache "$ENV{PELMORA_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_pelmora_cache "$ENV{XDG_CACHE_HOME}/pelmora-agent")
else()
  set(_pelmora_cache "$ENV{HOME}/.cache/pelmora-agent")
endif()
