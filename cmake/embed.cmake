# zuv_embed(<target> NAMESPACE <ns> FUNCTION <name> BASE <dir> FILES <files...>)
#
# Builds the given files into <target>: a generated source defines
#   std::span<const base::EmbeddedFile> <ns>::<name>();
# listing each file by its path relative to BASE, in the order given, with its bytes.
function(zuv_embed target)
  cmake_parse_arguments(A "" "NAMESPACE;FUNCTION;BASE" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_${A_FUNCTION}_embedded.cc")
  set(abs_files "")
  foreach(f IN LISTS A_FILES)
    if(NOT IS_ABSOLUTE "${f}")
      set(f "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
    endif()
    list(APPEND abs_files "${f}")
  endforeach()
  string(REPLACE ";" "|" files_arg "${abs_files}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${A_NAMESPACE} -DFN=${A_FUNCTION}
            -DBASE=${A_BASE} "-DFILES=${files_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${abs_files} ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding files into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
