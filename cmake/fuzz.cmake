# libFuzzer targets (clang only; scripts/fuzz builds them in ./build-fuzz and runs them).
#
# Under LW_FUZZ every library of the tree is compiled with the fuzzer's coverage and with AddressSanitizer
# and UndefinedBehaviorSanitizer, so a target links the same libraries the programs do and a finding
# anywhere below the reader it drives stops the run. Only the fuzz targets link libFuzzer's main.
#
# clang 16 implements what libstdc++ 12's <expected> needs but still reports the older concepts level,
# which hides std::expected; the definition below lifts that.
option(LW_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(LW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LW_FUZZ needs clang (configure with CC=clang-16 CXX=clang++-16, or run scripts/fuzz)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -Wno-macro-redefined -D__cpp_concepts=202002L)
  add_link_options(-fsanitize=address,undefined)
  set(_lw_fuzz_list ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
  file(WRITE ${_lw_fuzz_list}.in "")
endif()

# lw_fuzz_target(<name> [SOURCES <files...>] [LIBS <libraries...>] [INCLUDES <folders...>])
# The program <name>_fuzz from the target's own sources (tests/fuzz/<name>_fuzz.cpp unless SOURCES
# says otherwise), linked with LIBS. Its seed corpus is tests/fuzz/corpus/<name>/ beside it.
# scripts/fuzz finds each target through the line it adds to fuzz-targets.txt in the build folder:
# name, program, corpus folder.
function(lw_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT LW_FUZZ)
    return()
  endif()
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/${name}_fuzz.cpp)
  endif()
  add_executable(${name}_fuzz ${ARG_SOURCES})
  set_target_properties(${name}_fuzz PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name}_fuzz PRIVATE ${ARG_LIBS})
  target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/foundation/tests/fuzz)
  if(ARG_INCLUDES)
    target_include_directories(${name}_fuzz PRIVATE ${ARG_INCLUDES})
  endif()
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt.in "${name}\t$<TARGET_FILE:${name}_fuzz>\t${_corpus}\n")
  set_property(GLOBAL APPEND PROPERTY LW_FUZZ_TARGETS ${name}_fuzz)
endfunction()

# After every lw_fuzz_target: writes the list with the programs' paths and adds the target `fuzz`,
# which builds them all.
function(lw_fuzz_finish)
  if(NOT LW_FUZZ)
    return()
  endif()
  get_property(_targets GLOBAL PROPERTY LW_FUZZ_TARGETS)
  file(READ ${CMAKE_BINARY_DIR}/fuzz-targets.txt.in _lines)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${_lines}")
  add_custom_target(fuzz DEPENDS ${_targets})
endfunction()
