# lw_test_dir(<name> <folder> LIBS <libs...> [PROPERTIES <ctest properties...>])
# One test program per folder of tests: every *.cpp in the folder, linked with GoogleTest.
function(lw_test_dir name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} lw_test_support GTest::gtest GTest::gtest_main)
  lw_use_pch(TEST ${name})
  if(ARG_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# lw_library(<name> <folder>): a static library of every *.cpp below <folder>.
function(lw_library name dir)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name} STATIC ${_sources})
endfunction()
