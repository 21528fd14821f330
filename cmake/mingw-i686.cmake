# Toolchain for the 32-bit Windows build: MinGW-w64's i686 compilers (Debian's
# g++-mingw-w64-i686). The POSIX thread model gives the complete C++ thread
# library; everything the compiler brings (libgcc, libstdc++, winpthread) is
# linked statically, so qmx27demo.exe needs nothing beside it but
# qmx27api.dll.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QMX27_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QMX27_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QMX27_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QMX27_MINGW_TRIPLET}-windres)
# Makes the device library's import library (sim/CMakeLists.txt).
set(CMAKE_DLLTOOL ${QMX27_MINGW_TRIPLET}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${QMX27_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

