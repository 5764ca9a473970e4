# liblzma (build/deps/xz, tools/fetch-deps.sh) without threads: the .xz
# stream decoder with LZMA2 and the PowerPC branch filter, the CRC32, CRC64
# and SHA-256 checks, and the raw LZMA1 encoder and decoder, as C with the
# configuration of lib/xz/config.h. Only lib/xz/xz_dec.cpp and the LZMA1
# glue see the library's header; every allocation goes through the
# allocator they hand it.
set(MORVU_XZ_DIR ${MORVU_DEPS_DIR}/xz/src)
set(MORVU_XZ_SOURCES)
foreach(f common/common common/block_util common/block_decoder common/block_header_decoder
        common/filter_common common/filter_decoder common/filter_encoder common/filter_flags_decoder
        common/index_hash common/stream_decoder common/stream_flags_common common/stream_flags_decoder
        common/vli_decoder common/vli_size
        lzma/lzma_decoder lzma/lzma2_decoder lzma/lzma_encoder lzma/lzma_encoder_optimum_fast
        lzma/lzma_encoder_optimum_normal lzma/lzma_encoder_presets lzma/fastpos_table
        lz/lz_decoder lz/lz_encoder lz/lz_encoder_mf rangecoder/price_table
        simple/simple_coder simple/simple_decoder simple/powerpc
        check/check check/crc32_fast check/crc32_table check/crc64_fast check/crc64_table check/sha256)
    list(APPEND MORVU_XZ_SOURCES ${MORVU_XZ_DIR}/liblzma/${f}.c)
endforeach()
set(MORVU_XZ_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/../../lib/xz)
foreach(d api common check lz lzma rangecoder simple delta)
    list(APPEND MORVU_XZ_INCLUDES ${MORVU_XZ_DIR}/liblzma/${d})
endforeach()
list(APPEND MORVU_XZ_INCLUDES ${MORVU_XZ_DIR}/common)
list(APPEND MORVU_DEP_SOURCES ${MORVU_XZ_SOURCES})
# Freestanding: the shims of include/deps_libc, then the compiler's own
# headers (stdbool.h).
if(MORVU_DEPS_LIBC_INCLUDES)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
        OUTPUT_VARIABLE _xz_cc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_xz_options "-isystem;${_xz_cc_include}")
else()
    set(_xz_options "")
endif()
set_source_files_properties(${MORVU_XZ_SOURCES} PROPERTIES
    COMPILE_DEFINITIONS HAVE_CONFIG_H
    COMPILE_OPTIONS "${_xz_options}"
    INCLUDE_DIRECTORIES "${MORVU_DEPS_LIBC_INCLUDES};${MORVU_XZ_INCLUDES}")
# -mcpu=8548 implies -mstrict-align: without it the word reads of the
# match finder and the range coder compile to loads (the core takes
# misaligned words).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "powerpc")
    set_property(SOURCE ${MORVU_XZ_SOURCES} APPEND PROPERTY COMPILE_OPTIONS -mno-strict-align)
endif()
# The binary-tree match finder compares candidates a word at a time up to
# 273 bytes: unrolled, the loop's own compare and branch come once per
# several words.
set_property(SOURCE ${MORVU_XZ_DIR}/liblzma/lz/lz_encoder_mf.c APPEND PROPERTY COMPILE_OPTIONS -funroll-loops)
set(_xz_users ${CMAKE_CURRENT_LIST_DIR}/../../lib/xz/xz_dec.cpp ${CMAKE_CURRENT_LIST_DIR}/../../fs/jffs2/compr_lzma.cpp)
set_source_files_properties(${_xz_users} PROPERTIES
    INCLUDE_DIRECTORIES "${MORVU_XZ_DIR}/liblzma/api;${MORVU_DEPS_LIBC_INCLUDES}")
