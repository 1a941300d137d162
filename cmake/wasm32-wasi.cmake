# Toolchain of the browser module: Debian's clang 14 for wasm32-wasi, with wasi-libc, libc++ and
# compiler-rt for that target from the packages wasi-libc, libc++-14-dev-wasm32,
# libclang-rt-14-dev-wasm32 and lld-14 (scripts/setup.sh installs them).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
# Debian puts the wasm32-wasi headers and libraries under /usr/include/wasm32-wasi and
# /usr/lib/wasm32-wasi, where clang looks for them under this root.
set(CMAKE_SYSROOT /usr)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
