# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")
# Libraries and headers come from the MinGW sysroot and the folders of the Windows dependencies
# (CMAKE_PREFIX_PATH); programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QM_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must not hand out the host's Linux libraries.
set(_qm_pc_dirs /usr/x86_64-w64-mingw32/lib/pkgconfig)
foreach(_qm_dep IN LISTS QM_WINDOWS_DEPS)
    list(APPEND _qm_pc_dirs ${_qm_dep}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" _qm_pc_dirs "${_qm_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_qm_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
