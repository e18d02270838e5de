# Script mode: cmake -DFUNCTION=... -DBASE_DIR=... -DFILES=a|b -DOUTPUT=... -P this-file
string(REPLACE "|" ";" files "${FILES}")

function(mime_type_of path out)
  get_filename_component(ext "${path}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(types
    .html text/html .htm text/html .js text/javascript .mjs text/javascript .css text/css
    .json application/json .svg image/svg+xml .png image/png .ico image/x-icon
    .woff2 font/woff2 .txt text/plain)
  list(FIND types "${ext}" index)
  if(index GREATER_EQUAL 0)
    math(EXPR index "${index} + 1")
    list(GET types ${index} type)
  else()
    set(type application/octet-stream)
  endif()
  set(${out} ${type} PARENT_SCOPE)
endfunction()

set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS files)
  file(READ "${BASE_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 32 bytes per line, then every byte as 0xNN. A trailing zero keeps empty files legal.
  string(REGEX REPLACE "(................................................................)" "\\1\n"
         hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  mime_type_of("${file}" type)
  string(APPEND arrays "constexpr unsigned char file_${index}[] = {\n${bytes}0x00};\n\n")
  string(APPEND entries "        {\"${file}\", \"${type}\", {file_${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time from the files named below; do not edit.
#include \"embedded_files.hpp\"

namespace ostrane::gui {
namespace {

${arrays}}  // namespace

EmbeddedFiles ${FUNCTION}() {
    static constexpr EmbeddedFile files[] = {
${entries}    };
    return files;
}

}  // namespace ostrane::gui
")

# Written only when different, so that an unchanged page does not recompile anything.
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
