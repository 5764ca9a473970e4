# UBIFS over the fake UBI volume of tests/host/fs/ubifs/fake_ubi.cpp, in a
# test program of its own: the fake defines the UBI kernel interface's names.
file(GLOB MORVU_HOST_UBIFS_SOURCES CONFIGURE_DEPENDS ${ROOT}/fs/ubifs/*.cpp)
list(APPEND MORVU_HOST_SOURCE_GLOBS ${MORVU_HOST_UBIFS_SOURCES})
set(MORVU_UBIFS_TEST_SUPPORT ${CMAKE_SOURCE_DIR}/fs/ubifs/fake_ubi.cpp ${CMAKE_SOURCE_DIR}/fs/ubifs/geometry.cpp)
# Volumes made by mkfs.ubifs (tools/mkfixtures/ubifs.sh) at build time.
set(MORVU_UBIFS_FIXTURES ${CMAKE_BINARY_DIR}/ubifs)
add_custom_command(OUTPUT ${MORVU_UBIFS_FIXTURES}/small-lzo.img
    COMMAND sh ${ROOT}/tools/mkfixtures/ubifs.sh ${MORVU_UBIFS_FIXTURES}
            ${CMAKE_SOURCE_DIR}/fs/ubifs/trees/devtable.txt
    DEPENDS ${ROOT}/tools/mkfixtures/ubifs.sh ${CMAKE_SOURCE_DIR}/fs/ubifs/trees/devtable.txt
    COMMENT "Making the UBIFS fixture volumes")
add_custom_target(morvu_ubifs_fixtures DEPENDS ${MORVU_UBIFS_FIXTURES}/small-lzo.img)
function(morvu_ubifs_tests)
    if(TARGET morvu_host_ubifs_tests)
        target_sources(morvu_host_ubifs_tests PRIVATE ${MORVU_UBIFS_TEST_SUPPORT})
        add_dependencies(morvu_host_ubifs_tests morvu_ubifs_fixtures)
        target_compile_definitions(morvu_host_ubifs_tests PRIVATE MORVU_UBIFS_FIXTURES="${MORVU_UBIFS_FIXTURES}")
    endif()
    if(MORVU_FUZZ)
        # The fake volume, compiled once for every target over it.
        add_library(morvu_fuzz_ubifs_support OBJECT EXCLUDE_FROM_ALL ${MORVU_UBIFS_TEST_SUPPORT})
        target_link_libraries(morvu_fuzz_ubifs_support PRIVATE morvu_kernel_host)
        target_include_directories(morvu_fuzz_ubifs_support PRIVATE ${CMAKE_SOURCE_DIR})
        target_compile_options(morvu_fuzz_ubifs_support PRIVATE ${MORVU_FUZZ_OPT} -fsanitize=fuzzer-no-link)
        foreach(t fuzz_ubifs_node fuzz_ubifs_scan fuzz_ubifs_master fuzz_ubifs_superblock fuzz_ubifs_lpt fuzz_ubifs_index
                fuzz_ubifs_options fuzz_ubifs_mount fuzz_ubifs_ioctl)
            if(TARGET ${t})
                target_sources(${t} PRIVATE $<TARGET_OBJECTS:morvu_fuzz_ubifs_support>)
                target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
            endif()
        endforeach()
        # The replay fuzzer: the fake volume and a mkfs.ubifs image.
        if(TARGET fuzz_ubifs_replay)
            target_sources(fuzz_ubifs_replay PRIVATE $<TARGET_OBJECTS:morvu_fuzz_ubifs_support>)
            target_include_directories(fuzz_ubifs_replay PRIVATE ${CMAKE_SOURCE_DIR})
            add_dependencies(fuzz_ubifs_replay morvu_ubifs_fixtures)
            target_compile_definitions(fuzz_ubifs_replay PRIVATE MORVU_UBIFS_FIXTURES="${MORVU_UBIFS_FIXTURES}")
        endif()
        # The mount and ioctl fuzzers start from a mkfs.ubifs image.
        foreach(t fuzz_ubifs_mount fuzz_ubifs_ioctl)
            if(TARGET ${t})
                add_dependencies(${t} morvu_ubifs_fixtures)
                target_compile_definitions(${t} PRIVATE MORVU_UBIFS_FIXTURES="${MORVU_UBIFS_FIXTURES}")
            endif()
        endforeach()
    endif()
endfunction()
cmake_language(DEFER CALL morvu_ubifs_tests)
