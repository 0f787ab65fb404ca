# Warnings for our own targets. Every target in this tree is ours; third-party headers come in
# through imported targets (Boost, GoogleTest, OpenSSL, curl, the pkg-config desktop libraries),
# whose include folders CMake passes with -isystem, so their warnings stay out.
#
# -Wno-missing-field-initializers: options and records are aggregates with default member
# initializers, meant to be written with only the members that differ ({.capture_limit = 1000},
# {.full_start = true}); g++ 12 reports each such designated initializer for the members it leaves
# to their defaults.
#
# LW_WERROR is on by default with g++ (the compiler of CI and scripts/setup), so that scripts/run,
# scripts/test and CI build ./build with the same flags and a warning fails everywhere alike. Other
# compilers warn about other things (clang builds the fuzz target), so there it starts off.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_lw_werror_default ON)
else()
  set(_lw_werror_default OFF)
endif()
option(LW_WERROR "Treat compiler warnings as errors" ${_lw_werror_default})
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers $<$<BOOL:${LW_WERROR}>:-Werror>)

# g++ 12 pairs the frame allocation of a Boost.Asio coroutine (aligned_alloc, inlined) with the
# frame type's own operator delete (which frees it) and reports the pair as mismatched at the end of
# some coroutines. The sanitizer run checks real allocation and deallocation pairs at run time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-mismatched-new-delete)
endif()
