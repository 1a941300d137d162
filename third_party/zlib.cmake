# zlib, the raw-DEFLATE codec of the browser module: the pinned release vendored in
# third_party/zlib (see third_party/README.md). The native programs use Debian's zlib.
set(TXQ_ZLIB_DIR "${CMAKE_CURRENT_LIST_DIR}/zlib")

function(txq_add_zlib target)
  set(d "${TXQ_ZLIB_DIR}")
  add_library(${target} STATIC ${d}/adler32.c ${d}/crc32.c ${d}/deflate.c ${d}/inffast.c
              ${d}/inflate.c ${d}/inftrees.c ${d}/trees.c ${d}/zutil.c)
  target_include_directories(${target} SYSTEM PUBLIC "${d}")
  # HAVE_UNISTD_H and HAVE_STDARG_H as zlib's configure script finds them.
  target_compile_definitions(${target} PRIVATE HAVE_UNISTD_H=1 HAVE_STDARG_H=1)
  target_compile_options(${target} PRIVATE -w)
endfunction()
