# ostrane_embed_files(FUNCTION name BASE_DIR dir FILES relative-paths... OUTPUT_VAR var)
# Generates a C++ source that defines `ostrane::gui::EmbeddedFiles name()` holding the bytes
# and MIME types of the files (see embedded_files.hpp). The source is regenerated whenever one
# of the files changes; `var` receives its path, to be added to a target's sources.
function(ostrane_embed_files)
  cmake_parse_arguments(ARG "" "FUNCTION;BASE_DIR;OUTPUT_VAR" "FILES" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_FUNCTION}.cpp)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_files_script.cmake)
  set(inputs)
  foreach(file IN LISTS ARG_FILES)
    list(APPEND inputs ${ARG_BASE_DIR}/${file})
  endforeach()
  # A list cannot cross the command line as is: its semicolons would split the argument.
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DFUNCTION=${ARG_FUNCTION} -DBASE_DIR=${ARG_BASE_DIR}
            -DFILES=${files_arg} -DOUTPUT=${output} -P ${script}
    DEPENDS ${inputs} ${script}
    COMMENT "Embedding ${ARG_FUNCTION}"
    VERBATIM)
  set(${ARG_OUTPUT_VAR} ${output} PARENT_SCOPE)
endfunction()
