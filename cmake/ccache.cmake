# ccache with a base dir at the source root, so a fresh clone in another folder reuses the cache.
# Compilations that create or use a precompiled header are left uncached on purpose: a cached .gch
# records the modification times of the headers it was made from, and GCC then fails to match
# "#pragma once" headers of a checkout with other times, defining everything twice.
find_program(LW_CCACHE ccache)
if(LW_CCACHE)
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      ${LW_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
