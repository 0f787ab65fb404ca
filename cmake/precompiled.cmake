# Precompiled headers. The standard library, Asio's awaitable and GoogleTest were parsed again by every
# file and made up a large share of a clean build; each set is now compiled once and every target of
# its kind reuses it (REUSE_FROM). A precompiled header serves only compilations with the same flags,
# so there is one per kind:
#   lw_pch_lib    libraries and programs (foundation's definitions)
#   lw_pch_test   test programs and test support (GoogleTest's definitions as well)
#   foundation    position-independent code: foundation and the platform code of the desktop module
# A target that uses another's with different flags fails loudly: CMake adds -Winvalid-pch, and
# warnings are errors.
#
# Only headers from outside the project go in. CMake marks a GCC precompiled header as a system header,
# which would silence every warning in a header of ours it held; and a file of ours still includes
# the headers of ours it uses, which keeps the layers' include roots doing their work. To check that
# every file also names the standard headers it uses, configure with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON.
set(LW_PCH_HEADERS
  <algorithm> <any> <array> <atomic> <cerrno> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <expected> <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span>
  <stdexcept> <string> <string_view> <system_error> <thread> <tuple> <type_traits> <typeindex>
  <utility> <variant> <vector>
  <boost/asio/awaitable.hpp>)
set(LW_PCH_TEST_HEADERS ${LW_PCH_HEADERS} <fstream> <future> <sstream> <gtest/gtest.h>)

# g++ 12 does not keep the standard library's own "#pragma GCC diagnostic" suppressions in a precompiled
# header, so the ones it turns off around its inlined copies come back and report std::string code (an
# operator+ of two strings, for one) as out of bounds or overlapping, the more so at -O3. They are off
# wherever precompiled headers are on.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  add_compile_options(-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
endif()

# GTK's compile flags carry -pthread (which defines _REENTRANT) into the targets that use it, and a
# precompiled header serves only compilations whose predefined macros match; so every compilation
# has it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  add_compile_options(-pthread)
endif()

set(_lw_pch_source ${CMAKE_BINARY_DIR}/lw_pch.cpp)
file(CONFIGURE OUTPUT ${_lw_pch_source}
  CONTENT "// Compiled only for the precompiled header of its target (cmake/precompiled.cmake).\n")
add_library(lw_pch_lib OBJECT ${_lw_pch_source})
target_link_libraries(lw_pch_lib PRIVATE foundation)
target_precompile_headers(lw_pch_lib PRIVATE ${LW_PCH_HEADERS})
add_library(lw_pch_test OBJECT ${_lw_pch_source})
target_link_libraries(lw_pch_test PRIVATE foundation GTest::gtest)
target_precompile_headers(lw_pch_test PRIVATE ${LW_PCH_TEST_HEADERS})

# lw_use_pch(LIB|TEST|PIC <targets...>): the targets reuse the precompiled header of that kind.
function(lw_use_pch kind)
  if(kind STREQUAL "LIB")
    set(_from lw_pch_lib)
  elseif(kind STREQUAL "TEST")
    set(_from lw_pch_test)
  elseif(kind STREQUAL "PIC")
    set(_from foundation)
  else()
    message(FATAL_ERROR "lw_use_pch: unknown kind ${kind}")
  endif()
  foreach(_t ${ARGN})
    target_precompile_headers(${_t} REUSE_FROM ${_from})
  endforeach()
endfunction()
