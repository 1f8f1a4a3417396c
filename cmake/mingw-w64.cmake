# Cross-building for 64-bit Windows with Debian's mingw-w64 compilers (the
# posix thread model, which std::thread needs). Libraries come from the
# mingw sysroot and from build-windows/deps/prefix, which
# scripts/setup-windows fills; the programs are linked statically, so they
# carry no DLLs besides the system's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELOCARTA_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VELOCARTA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELOCARTA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VELOCARTA_MINGW}-windres)

get_filename_component(VELOCARTA_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps/prefix" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/${VELOCARTA_MINGW} ${VELOCARTA_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${VELOCARTA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers from the cross prefix only, never from the build machine.
set(ENV{PKG_CONFIG_LIBDIR} "${VELOCARTA_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# libstdc++, libgcc and winpthreads linked in: the programs run on a clean
# Windows without the compiler's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
