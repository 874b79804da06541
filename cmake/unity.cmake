# Unity builds, one group per folder.
#
# Each target's C++ sources are compiled in groups, one compiler run per
# folder of the tree (src/service/billing's files of corv_service are one
# run, tests/pdf's files of pdf_test another), so the shared headers are
# parsed and their inline code compiled once per folder instead of once per
# file. A file that must stay on its own sets SKIP_UNITY_BUILD_INCLUSION
# (the Boost.Beast files, each heavy enough alone); files with their own
# compile options stay on their own as well.
#
# The files of one group share one translation unit: two files of a folder
# must not define the same name in an anonymous namespace or as `static`
# (rename one), and a file must not rely on a `using` or a macro from
# another. CORV_UNITY=OFF builds every file on its own, to check that each
# still compiles alone.
option(CORV_UNITY "Compile each folder's sources of a target as one unit" ON)
set(CMAKE_UNITY_BUILD ${CORV_UNITY})
set(CMAKE_UNITY_BUILD_MODE GROUP)

function(_corv_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _corv_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Puts every C++ source of every unity target in the group of its folder.
function(corv_unity_groups)
  _corv_targets_under(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      if(NOT source MATCHES "\\.cpp$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE in_tree)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE generated)
      if(NOT in_tree OR generated)
        continue()
      endif()
      cmake_path(GET path PARENT_PATH folder)
      cmake_path(RELATIVE_PATH folder BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      # A group chosen where the file was added stays (corv_test).
      get_source_file_property(chosen ${path} TARGET_DIRECTORY ${target} UNITY_GROUP)
      if(chosen)
        continue()
      endif()
      string(REPLACE "/" "_" group "${folder}")
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
    endforeach()
  endforeach()
endfunction()

if(CORV_UNITY)
  # After every area has added its targets and sources.
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL corv_unity_groups)
endif()
