# Compiles the Windows files of the platform layer with the mingw-w64 cross
# compiler, as objects (nothing is linked or run: the Win32 libraries are
# Windows' own). Run as a test: cmake -DCXX=... -DSRC=<src dir>
# -DOUT=<folder for the objects> -P windows_objects.cmake
#
# The files are those that hold the Windows layer and the portable ones it
# is built from, and the configuration, whose default data folder differs
# on Windows.
set(files
  config/config.cpp
  platform/platform.cpp
  platform/installer.cpp
  platform/windows_util.cpp
  platform/windows_host.cpp
  platform/windows_service.cpp
  platform/windows_platform.cpp)

if(NOT CXX OR NOT EXISTS "${CXX}")
  message(FATAL_ERROR "the mingw-w64 cross compiler is missing (scripts/install-deps installs "
    "g++-mingw-w64-x86-64-posix)")
endif()
file(MAKE_DIRECTORY "${OUT}")
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME_WE)
  execute_process(
    COMMAND "${CXX}" -std=c++20 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX
      -D_WIN32_WINNT=0x0601 -I "${SRC}" -c "${SRC}/${f}" -o "${OUT}/${name}.obj"
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${f} does not build for Windows:\n${out}")
  endif()
  message(STATUS "${f}: built for Windows")
endforeach()
