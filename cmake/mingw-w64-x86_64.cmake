# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (the posix
# thread model, so that <thread> and <mutex> exist), tests run under Wine:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DTCL_CONFIG_SH=/opt/tclwin/lib/tclConfig.sh
# (make windows does that). CMakeLists.txt itself keeps every look-up on the
# target, so a plain toolchain file with only the compilers and
# CMAKE_FIND_ROOT_PATH works as well. Test programs run under Wine (see
# LANYX_WINEPREFIX in CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LANYX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LANYX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LANYX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LANYX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LANYX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
