# Toolchain for the 32-bit Windows build: MinGW-w64's i686 compilers with the
# win32 thread model (Debian's g++-mingw-w64-i686-win32). The POSIX thread
# model would link in winpthreads, which imports GetTickCount64 and so cannot
# load on Windows XP; the win32 model has no std::thread or std::mutex, which
# nothing here uses. Everything the compiler brings (libgcc, libstdc++) is
# linked statically, so qmx27demo.exe needs nothing beside it but
# qmx27api.dll. tests/windows/win32_imports.sh checks what both files import.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QMX27_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QMX27_MINGW_TRIPLET}-gcc-win32)
set(CMAKE_CXX_COMPILER ${QMX27_MINGW_TRIPLET}-g++-win32)
set(CMAKE_RC_COMPILER ${QMX27_MINGW_TRIPLET}-windres)
# Makes the device library's import library (sim/CMakeLists.txt).
set(CMAKE_DLLTOOL ${QMX27_MINGW_TRIPLET}-dlltool)
# Strip the package's binaries and list their imports (cmake/Qmx27Package.cmake).
set(CMAKE_OBJCOPY ${QMX27_MINGW_TRIPLET}-objcopy)
set(CMAKE_OBJDUMP ${QMX27_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${QMX27_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

