# UBI images made by ubinize and mkfs.ubifs (tests/fixtures/ubi) at build
# time; UBI itself is built with the flash stack (mtd.cmake).
set(MORVU_UBI_FIXTURES ${CMAKE_BINARY_DIR}/fixtures/ubi)
add_custom_command(OUTPUT ${MORVU_UBI_FIXTURES}/nand.img
    COMMAND ${ROOT}/tests/fixtures/ubi/make-fixtures.sh ${MORVU_UBI_FIXTURES}
    DEPENDS ${ROOT}/tests/fixtures/ubi/make-fixtures.sh ${ROOT}/tests/fixtures/ubi/damage.py
            ${ROOT}/tests/fixtures/ubi/volumes.ini ${ROOT}/tests/fixtures/ubi/one.ini
    COMMENT "Making the UBI fixture images")
add_custom_target(morvu_ubi_fixtures DEPENDS ${MORVU_UBI_FIXTURES}/nand.img)
function(morvu_ubi_fixture_deps)
    if(TARGET morvu_host_tests)
        add_dependencies(morvu_host_tests morvu_ubi_fixtures)
        target_compile_definitions(morvu_host_tests PRIVATE MORVU_UBI_FIXTURES="${MORVU_UBI_FIXTURES}")
    endif()
endfunction()
cmake_language(DEFER CALL morvu_ubi_fixture_deps)
