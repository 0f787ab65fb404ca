# ccache with a base dir at the source root, so a fresh clone in another folder reuses the cache.
# Nearly every compilation uses a precompiled header (cmake/precompiled.cmake), which ccache caches only
# with this sloppiness: with a precompiled header it cannot tell whether __DATE__ or __TIME__ is used
# (nothing here uses them) nor follow a define written in the source ahead of the header (ours come
# from the command line, which it hashes); and the header is made moments before the files that use
# it, which include_file_mtime/ctime let it cache all the same. -fpch-preprocess (g++) names the
# precompiled header in the preprocessed text that ccache hashes, so a changed header is a miss.
find_program(LW_CCACHE ccache)
if(LW_CCACHE)
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${LW_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  endif()
endif()
