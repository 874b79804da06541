# Files linked into the executable.
#
#   corv_embed(<target> NAME <set> BASE <dir> FILES <file>...)
#
# makes the static library <target> holding every file through an assembler
# .incbin, plus a table that ::corv::embedded::<set>() returns (declare it with
# CORV_EMBED_SET(<set>) from base/embed.h). Paths in the table are relative to
# BASE, with forward slashes, sorted. The generated source carries each file's
# SHA-256, so a changed file always rebuilds (and never hits a stale cache).
#
#   corv_embed(<target> NAME <set> DIR <dir> DEPENDS <stamp-or-target>...)
#
# embeds every file found under <dir> at build time (for build outputs whose
# names are not known when CMake runs).
set(CORV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)

function(corv_embed target)
  cmake_parse_arguments(E "" "NAME;BASE;DIR" "FILES;DEPENDS" ${ARGN})
  set(out_s ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.S)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.cpp)
  if(E_DIR)
    add_custom_command(
      OUTPUT ${out_s} ${out_cpp}
      COMMAND ${CMAKE_COMMAND} -DSET=${E_NAME} -DBASE=${E_DIR} -DSCAN=1
              -DOUT_S=${out_s} -DOUT_CPP=${out_cpp} -P ${CORV_EMBED_SCRIPT}
      DEPENDS ${E_DEPENDS} ${CORV_EMBED_SCRIPT}
      COMMENT "Embedding ${E_NAME} from ${E_DIR}" VERBATIM)
  else()
    string(REPLACE ";" "|" list_arg "${E_FILES}")
    add_custom_command(
      OUTPUT ${out_s} ${out_cpp}
      COMMAND ${CMAKE_COMMAND} -DSET=${E_NAME} -DBASE=${E_BASE} "-DFILES=${list_arg}"
              -DOUT_S=${out_s} -DOUT_CPP=${out_cpp} -P ${CORV_EMBED_SCRIPT}
      DEPENDS ${E_FILES} ${CORV_EMBED_SCRIPT}
      COMMENT "Embedding ${E_NAME}" VERBATIM)
  endif()
  add_library(${target} STATIC ${out_s} ${out_cpp})
  target_link_libraries(${target} PUBLIC corv_base)
endfunction()
