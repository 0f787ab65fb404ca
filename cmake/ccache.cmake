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
  # Batched compilation (cmake/unity.cmake) includes each source by its absolute path, so __FILE__
  # (GoogleTest's and assert's messages) would name the clone's folder in the text ccache hashes,
  # and a clone in another folder would miss for nearly every file. Names relative to the source
  # root read the same in every clone; ccache takes the map itself relative to its base dir.
  add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
endif()
