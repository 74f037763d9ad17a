# Writes a C++ source that holds every built-in scenario file as bytes, so the
# program carries its scenarios without reading anything at start-up.
# Called at build time with -DDIR=<directory of .yaml files> -DOUT=<file to write>.
file(GLOB files RELATIVE ${DIR} ${DIR}/*.yaml)
list(SORT files)
set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "constexpr char kFile${index}[] = \"${escaped}\";\n")
  string(APPEND table "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from the files of src/scenario/builtin; do not edit.
#include \"scenario/scenario.h\"

namespace scenario {

namespace {

${body}
const EmbeddedFile kFiles[] = {
${table}};

}  // namespace

FileTree BuiltinFiles() { return kFiles; }

}  // namespace scenario
")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
