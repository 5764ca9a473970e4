# The JFFS2 core over the host MTD model of tests/host/support/ram_mtd.h.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/fs/jffs2/*.cpp)
# The compressor tests check lzma streams with liblzma's own decoder.
set_source_files_properties(${CMAKE_SOURCE_DIR}/jffs2/test_jffs2_compr.cpp PROPERTIES
    INCLUDE_DIRECTORIES ${ROOT}/build/deps/xz/src/liblzma/api)
# Images made by mkfs.jffs2 (tools/mkfixtures/jffs2.sh) at build time.
set(MORVU_JFFS2_FIXTURES ${CMAKE_BINARY_DIR}/jffs2)
add_custom_command(OUTPUT ${MORVU_JFFS2_FIXTURES}/rtime-be.img
    COMMAND sh ${ROOT}/tools/mkfixtures/jffs2.sh ${MORVU_JFFS2_FIXTURES}
    DEPENDS ${ROOT}/tools/mkfixtures/jffs2.sh
    COMMENT "Making the JFFS2 fixture images")
add_custom_target(morvu_jffs2_fixtures DEPENDS ${MORVU_JFFS2_FIXTURES}/rtime-be.img)
function(morvu_jffs2_fixture_deps)
    if(TARGET morvu_host_tests)
        add_dependencies(morvu_host_tests morvu_jffs2_fixtures)
        target_compile_definitions(morvu_host_tests PRIVATE MORVU_JFFS2_FIXTURES="${MORVU_JFFS2_FIXTURES}")
    endif()
endfunction()
cmake_language(DEFER CALL morvu_jffs2_fixture_deps)
