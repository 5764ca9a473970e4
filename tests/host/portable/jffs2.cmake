# The JFFS2 core over the host MTD model of tests/host/support/ram_mtd.h.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/fs/jffs2/*.cpp)
# The compressor tests check lzma streams with liblzma's own decoder.
set_source_files_properties(${CMAKE_SOURCE_DIR}/jffs2/test_jffs2_compr.cpp PROPERTIES
    INCLUDE_DIRECTORIES ${ROOT}/build/deps/xz/src/liblzma/api)
