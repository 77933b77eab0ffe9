# qv_embed_text(<target> <name> <file>...)
#
# Turns text files (scripts, pages) into a generated C++ source compiled into <target>, with a
# header "embedded/<name>.h" declaring, for each file, in namespace qv::embedded::<name>:
#   extern const std::string_view <identifier>;
# where <identifier> is the file name with every character other than a letter or a digit
# turned into "_" (core.js -> core_js). Editing a file regenerates the source at build time.

set(QV_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: generate OUT_H and OUT_CPP from FILES ("|"-separated) under NAME.
  string(REPLACE "|" ";" files "${FILES}")
  set(h "// Generated from text files by qv_embed_text; do not edit.\n#pragma once\n#include <string_view>\n\nnamespace qv::embedded::${NAME} {\n")
  set(cpp "// Generated from text files by qv_embed_text; do not edit.\n#include \"${NAME}.h\"\n\nnamespace qv::embedded::${NAME} {\n")
  foreach(f IN LISTS files)
    if(f STREQUAL "")
      continue()
    endif()
    get_filename_component(base "${f}" NAME)
    string(MAKE_C_IDENTIFIER "${base}" ident)
    file(READ "${f}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND h "extern const std::string_view ${ident};\n")
    string(APPEND cpp "static const unsigned char ${ident}_data[] = {${bytes}0x00};\n")
    string(APPEND cpp "const std::string_view ${ident}(reinterpret_cast<const char*>(${ident}_data), ${size});\n")
  endforeach()
  string(APPEND h "}  // namespace qv::embedded::${NAME}\n")
  string(APPEND cpp "}  // namespace qv::embedded::${NAME}\n")
  # Write only on change, so that dependants are not rebuilt for nothing.
  foreach(pair "OUT_H;h" "OUT_CPP;cpp")
    list(GET pair 0 outvar)
    list(GET pair 1 textvar)
    set(old "")
    if(EXISTS "${${outvar}}")
      file(READ "${${outvar}}" old)
    endif()
    if(NOT old STREQUAL "${${textvar}}")
      file(WRITE "${${outvar}}" "${${textvar}}")
    endif()
  endforeach()
  return()
endif()

function(qv_embed_text target name)
  set(files ${ARGN})
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  set(out_h "${dir}/${name}.h")
  set(out_cpp "${dir}/${name}.cpp")
  string(REPLACE ";" "|" joined "${files}")
  add_custom_command(
    OUTPUT "${out_h}" "${out_cpp}"
    COMMAND "${CMAKE_COMMAND}" "-DNAME=${name}" "-DFILES=${joined}" "-DOUT_H=${out_h}"
            "-DOUT_CPP=${out_cpp}" -P "${QV_EMBED_SCRIPT}"
    DEPENDS ${files} "${QV_EMBED_SCRIPT}"
    COMMENT "Embedding text files as ${name}"
    VERBATIM)
  file(MAKE_DIRECTORY "${dir}")
  target_sources(${target} PRIVATE "${out_cpp}" "${out_h}")
  target_include_directories(${target} PUBLIC "${dir}")
endfunction()
