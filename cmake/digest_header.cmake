# cmake -DOUT=<header> -DMACRO=<name> -DINPUTS=<file|file|...> -P digest_header.cmake
# Writes "#define <name> "<sha256 over the files' contents>"" to <header>, and leaves the header
# untouched when the digest is the same (so that nothing recompiles).
string(REPLACE "|" ";" _inputs "${INPUTS}")
set(_all "")
foreach(_f IN LISTS _inputs)
  file(SHA256 "${_f}" _h)
  string(APPEND _all "${_h}")
endforeach()
string(SHA256 _digest "${_all}")
file(WRITE "${OUT}.tmp" "#pragma once\n#define ${MACRO} \"${_digest}\"\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
