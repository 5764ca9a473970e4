# zstd's one-shot compressor and decompressor (build/deps/zstd, fetched by
# tools/fetch-deps.sh) over static contexts: no legacy frame formats, no
# threads, no assembly and no run-time BMI2 dispatch. The files that call
# it through include/morvu/zstd.h see the library's public header.
set(MORVU_ZSTD_DIR ${MORVU_DEPS_DIR}/zstd/lib)
file(GLOB MORVU_ZSTD_SOURCES ${MORVU_ZSTD_DIR}/common/*.c ${MORVU_ZSTD_DIR}/compress/*.c
    ${MORVU_ZSTD_DIR}/decompress/*.c)
set(MORVU_ZSTD_DEFINES ZSTD_LEGACY_SUPPORT=0 ZSTD_DISABLE_ASM=1
    DYNAMIC_BMI2=0 ZSTD_TRACE=0 XXH_NAMESPACE=ZSTD_)
list(APPEND MORVU_DEP_SOURCES ${MORVU_ZSTD_SOURCES})
set_source_files_properties(${MORVU_ZSTD_SOURCES} PROPERTIES
    COMPILE_DEFINITIONS "${MORVU_ZSTD_DEFINES}"
    INCLUDE_DIRECTORIES "${MORVU_DEPS_LIBC_INCLUDES}")
# -mcpu=8548 implies -mstrict-align, which turns every unaligned read of
# the library's (the hashing and match loops) into byte loads and shifts;
# the core and the alignment fix-up take misaligned words.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "powerpc")
    set_property(SOURCE ${MORVU_ZSTD_SOURCES} APPEND PROPERTY COMPILE_OPTIONS -mno-strict-align)
endif()
set(_zstd_users ${CMAKE_CURRENT_LIST_DIR}/../../lib/zstd_adapter.cpp ${CMAKE_CURRENT_LIST_DIR}/../../crypto/zstd.cpp)
set_source_files_properties(${_zstd_users} PROPERTIES
    COMPILE_DEFINITIONS "${MORVU_ZSTD_DEFINES}"
    INCLUDE_DIRECTORIES "${MORVU_ZSTD_DIR};${MORVU_DEPS_LIBC_INCLUDES}")
