# cmake -DINPUT=<file> -DOUTPUT=<cpp> -DSYMBOL=<name> -P EmbedAsset.cmake
# Writes the file's bytes as orvel::ui::<SYMBOL> and its size as <SYMBOL>Size.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by cmake/EmbedAsset.cmake; do not edit.\n"
  "#include \"ui/assets.h\"\n\n"
  "namespace orvel::ui {\n\n"
  "alignas(16) const unsigned char ${SYMBOL}[] = {\n    ${_bytes}\n};\n"
  "const unsigned int ${SYMBOL}Size = ${_size}u;\n\n"
  "}  // namespace orvel::ui\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
