# zlib's deflate and inflate (build/deps/zlib, tools/fetch-deps.sh), built
# without its C library parts (Z_SOLO: the caller supplies the allocator)
# and with its names prefixed (Z_PREFIX), so that host tests can link the
# system's libz beside it as the reference. Inflate is strict: a distance
# beyond the stream's window is an error even when the output buffer still
# holds the bytes. Only lib/zlib_adapter.cpp sees the library's header.
set(MORVU_ZLIB_DIR ${MORVU_DEPS_DIR}/zlib)
set(MORVU_ZLIB_SOURCES)
foreach(f adler32 crc32 deflate inffast inflate inftrees trees zutil)
    list(APPEND MORVU_ZLIB_SOURCES ${MORVU_ZLIB_DIR}/${f}.c)
endforeach()
set(MORVU_ZLIB_DEFINES Z_SOLO Z_PREFIX INFLATE_STRICT)
list(APPEND MORVU_DEP_SOURCES ${MORVU_ZLIB_SOURCES})
# Without the C library zlib would clear and copy a byte at a time; the
# kernel's tuned memset and memcpy serve it instead.
set_source_files_properties(${MORVU_ZLIB_SOURCES} PROPERTIES
    COMPILE_DEFINITIONS "${MORVU_ZLIB_DEFINES};HAVE_MEMCPY"
    COMPILE_OPTIONS "-include;string.h"
    INCLUDE_DIRECTORIES "${MORVU_DEPS_LIBC_INCLUDES}")
# The window slide rewrites all 34,816 hash and chain entries once per 4 KB
# call at window bits 11: unrolled, a fifth fewer instructions.
set_property(SOURCE ${MORVU_ZLIB_DIR}/deflate.c APPEND PROPERTY COMPILE_OPTIONS -funroll-loops)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../../lib/zlib_adapter.cpp PROPERTIES
    COMPILE_DEFINITIONS "${MORVU_ZLIB_DEFINES}"
    INCLUDE_DIRECTORIES "${MORVU_ZLIB_DIR}")
