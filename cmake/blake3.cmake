# BLAKE3 from the official C sources that Debian ships in librust-blake3-dev. Nothing of it is
# copied into this repository; the setup script installs the package.
file(GLOB TXQ_BLAKE3_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT TXQ_BLAKE3_DIRS)
list(REVERSE TXQ_BLAKE3_DIRS)
set(TXQ_BLAKE3_DIR "")
foreach(dir IN LISTS TXQ_BLAKE3_DIRS)
  if(EXISTS "${dir}/blake3.h")
    set(TXQ_BLAKE3_DIR "${dir}")
    break()
  endif()
endforeach()
if(TXQ_BLAKE3_DIR STREQUAL "")
  message(FATAL_ERROR "BLAKE3 C sources not found: run scripts/setup.sh (package librust-blake3-dev)")
endif()
message(STATUS "BLAKE3 sources: ${TXQ_BLAKE3_DIR}")

set(TXQ_BLAKE3_SRCS "${TXQ_BLAKE3_DIR}/blake3.c" "${TXQ_BLAKE3_DIR}/blake3_dispatch.c"
    "${TXQ_BLAKE3_DIR}/blake3_portable.c")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  list(APPEND TXQ_BLAKE3_SRCS
    "${TXQ_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S"
    "${TXQ_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S"
    "${TXQ_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S"
    "${TXQ_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S")
  set(TXQ_BLAKE3_DEFS "")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND TXQ_BLAKE3_SRCS "${TXQ_BLAKE3_DIR}/blake3_neon.c")
  set(TXQ_BLAKE3_DEFS BLAKE3_USE_NEON=1)
else()
  set(TXQ_BLAKE3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(txq_blake3 STATIC ${TXQ_BLAKE3_SRCS})
target_include_directories(txq_blake3 SYSTEM PUBLIC "${TXQ_BLAKE3_DIR}")
target_compile_definitions(txq_blake3 PRIVATE ${TXQ_BLAKE3_DEFS})
set_target_properties(txq_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
# Third-party code: keep our warning flags off it.
target_compile_options(txq_blake3 PRIVATE -w)
