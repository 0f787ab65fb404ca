# Batched compilation: each target's sources are compiled a few at a time as one unit, so the
# templates of Asio, Beast, GoogleTest and our JSON engine that every file instantiates are parsed,
# instantiated and optimised once per batch instead of once per file. It roughly halves a clean build.
# A file's own helpers therefore share a unit with its neighbours: names in an anonymous namespace must
# not repeat across the files of one target (the compiler reports it), and helpers several files need
# belong in a header. Configure with -DLW_UNITY_BUILD=OFF to compile file by file (for instance to
# recompile one edited file alone while iterating).
option(LW_UNITY_BUILD "Compile each target's sources in batches" ON)
if(LW_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # GCC takes a .cpp included into the batch file for a header, and so reports a coroutine frame in it
  # that holds a type of the file's anonymous namespace as a header type without linkage. The frame
  # never leaves its unit; the warning only holds outside batched builds, where it stays on.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()
