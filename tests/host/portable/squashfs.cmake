# Squashfs over the host block layer and page cache, and the character-set
# tables; the fixture images come from tools/mkfixtures/squashfs.sh.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/squashfs/*.cpp
    ${ROOT}/fs/nls/*.cpp)
set(MORVU_SQUASHFS_FIXTURES ${CMAKE_BINARY_DIR}/squashfs)
add_custom_command(OUTPUT ${MORVU_SQUASHFS_FIXTURES}/xz.sqfs
    COMMAND sh ${ROOT}/tools/mkfixtures/squashfs.sh ${MORVU_SQUASHFS_FIXTURES}
    DEPENDS ${ROOT}/tools/mkfixtures/squashfs.sh
    COMMENT "Making the squashfs fixture images")
add_custom_target(morvu_squashfs_fixtures DEPENDS ${MORVU_SQUASHFS_FIXTURES}/xz.sqfs)
function(morvu_squashfs_fixture_deps)
    if(TARGET morvu_host_tests)
        add_dependencies(morvu_host_tests morvu_squashfs_fixtures)
    endif()
endfunction()
cmake_language(DEFER CALL morvu_squashfs_fixture_deps)
# The fuzz targets share the tests' world, disk and walk (a test source,
# built as the targets' own are).
function(morvu_squashfs_fuzz_includes)
    foreach(t fuzz_squashfs_image fuzz_squashfs_xz)
        if(TARGET ${t})
            target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/support/squashfs_fixture.cpp)
            target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
        endif()
    endforeach()
endfunction()
cmake_language(DEFER CALL morvu_squashfs_fuzz_includes)
