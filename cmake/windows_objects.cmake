# Compiles the Windows files of the platform layer with the mingw-w64 cross
# compiler, as objects (nothing is linked or run: the Win32 libraries are
# Windows' own). Part of the test build: each file is one build step, run
# in parallel with the rest and again when the file or a header it includes
# changes; a warning or error fails the build.
#
# The files are those that hold the Windows layer and the portable ones it
# is built from, and the configuration, whose default data folder differs
# on Windows.
set(CORV_WINDOWS_FILES
  config/config.cpp
  platform/platform.cpp
  platform/installer.cpp
  platform/windows_util.cpp
  platform/windows_host.cpp
  platform/windows_service.cpp
  platform/windows_platform.cpp)

find_program(CORV_MINGW_CXX x86_64-w64-mingw32-g++-posix)

function(corv_windows_objects)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/windows-objects)
  if(NOT CORV_MINGW_CXX)
    add_custom_target(windows_objects ALL
      COMMAND ${CMAKE_COMMAND} -E echo "the mingw-w64 cross compiler is missing (scripts/install-deps installs g++-mingw-w64-x86-64-posix)"
      COMMAND ${CMAKE_COMMAND} -E false
      VERBATIM)
    return()
  endif()
  set(objects)
  # CCACHE_PROGRAM is empty without ccache.
  foreach(f IN LISTS CORV_WINDOWS_FILES)
    get_filename_component(name "${f}" NAME_WE)
    set(obj ${out_dir}/${name}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CCACHE_PROGRAM} ${CORV_MINGW_CXX} -std=c++20 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN
        -DNOMINMAX -D_WIN32_WINNT=0x0601 -I ${PROJECT_SOURCE_DIR}/src -MD -MF ${obj}.d
        -c ${PROJECT_SOURCE_DIR}/src/${f} -o ${obj}
      DEPENDS ${PROJECT_SOURCE_DIR}/src/${f}
      DEPFILE ${obj}.d
      COMMENT "Building ${f} for Windows"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  file(MAKE_DIRECTORY ${out_dir})
  add_custom_target(windows_objects ALL DEPENDS ${objects})
endfunction()
