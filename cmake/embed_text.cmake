# cmake -DOUT=<source> -DHEADER=<include> -DNAMESPACE=<ns> -DENTRIES=<name=file|name=file|...> -P embed_text.cmake
# Writes <source> defining, for each entry, `const char <name>[]` in <ns> (declared extern in <include>):
# the file's bytes without its final newline, then a NUL. Leaves <source> untouched when its text is
# the same (so that nothing recompiles).
string(REPLACE "|" ";" _entries "${ENTRIES}")
set(_text "// Generated at build time; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n")
foreach(_entry IN LISTS _entries)
  string(FIND "${_entry}" "=" _eq)
  string(SUBSTRING "${_entry}" 0 ${_eq} _name)
  math(EXPR _from "${_eq} + 1")
  string(SUBSTRING "${_entry}" ${_from} -1 _file)
  file(READ "${_file}" _hex HEX)
  # The file's last line ends like any text file's; the text given to the engine ends with its code.
  string(REGEX REPLACE "0a$" "" _hex "${_hex}")
  string(REGEX REPLACE "(................................)" "\\1\n  " _hex "${_hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _hex "${_hex}")
  get_filename_component(_file_name "${_file}" NAME)
  string(APPEND _text "\n// ${_file_name}\nconst char ${_name}[] = {\n  ${_hex}0x00};\n")
endforeach()
string(APPEND _text "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${_text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
