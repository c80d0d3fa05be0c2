# Cross build for WebAssembly (WASI) with Debian's clang-14, wasi-libc and
# libc++-14-dev-wasm32; the programs run under Node.js's WASI
# (scripts/wasi-run.cjs).
#   cmake -S . -B build-wasm32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/wasm32-wasi.cmake
# scripts/cross-test wasm32 builds with it and runs the end-to-end checks.
#
# WebAssembly without the exception-handling proposal cannot unwind: a throw
# becomes the one-line message and exit status 1 that the programs' frame
# gives a failure (tools/wasi_exceptions.cpp), without unwinding.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_FLAGS_INIT "-fexceptions -D_WASI_EMULATED_SIGNAL")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,stack-size=8388608 -lwasi-emulated-signal")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /usr/lib/wasm32-wasi)
set(CMAKE_CROSSCOMPILING_EMULATOR node --no-warnings ${CMAKE_CURRENT_LIST_DIR}/../../scripts/wasi-run.cjs)
