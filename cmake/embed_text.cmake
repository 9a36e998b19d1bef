# Carries a text file inside the binary as a generated C++ source.
#
# Included: defines corvane_embed_text(<out_var> <input> <namespace> <function>), which sets
# <out_var> to a generated source defining `std::string_view <namespace>::<function>()`.
# Run with -P: writes that source (INPUT, OUTPUT, NAMESPACE and FUNCTION given with -D).

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" bytes HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
  file(WRITE "${OUTPUT}.tmp"
    "// Generated from ${INPUT}; do not edit.\n"
    "#include <string_view>\n\n"
    "namespace ${NAMESPACE} {\n\n"
    "std::string_view ${FUNCTION}() {\n"
    "    static constexpr char kText[] = {\n    ${bytes}'\\0'};\n"
    "    return {kText, sizeof kText - 1};\n"
    "}\n\n"
    "}  // namespace ${NAMESPACE}\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(CORVANE_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(corvane_embed_text out_var input namespace function)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cpp")
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output}
      -DNAMESPACE=${namespace} -DFUNCTION=${function} -P ${CORVANE_EMBED_SCRIPT}
    DEPENDS "${input}" "${CORVANE_EMBED_SCRIPT}"
    COMMENT "Embedding ${function}")
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()
