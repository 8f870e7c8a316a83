# Cross-compiling for 64-bit Windows with mingw-w64 (Debian's posix-threads
# compilers: the win32 ones lack std::thread and std::mutex).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DQRN_WINDOWS_DEPS=<prefix of the cross-built OpenSSL, nettle, GoogleTest>
#
# scripts/build-windows.sh builds those dependencies and sets everything up.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(QRN_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built OpenSSL, nettle and GoogleTest")
# try_compile projects read this file again: they get the prefix too (and
# would otherwise reset the environment below, which is the process's).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QRN_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QRN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config finds the cross-built nettle, never the machine's own.
if(QRN_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${QRN_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
# OpenSSL's static libcrypto (its legacy provider included) and the system
# libraries it needs.
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${QRN_WINDOWS_DEPS})

# Test programs (and gtest_discover_tests) run under wine64; the wrapper
# keeps one wine prefix and server for the whole run.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
