# The third-party compressors of cmake/deps (zlib, zstd, liblzma) as a library of
# their own: C code built against the host's C library, without the kernel
# files' renaming header. zlib's names carry its prefix, so the tests can
# link the system's libz beside it as the reference.
set(MORVU_DEPS_DIR ${ROOT}/build/deps)
set(MORVU_DEP_SOURCES "")
set(MORVU_DEPS_LIBC_INCLUDES "")
include(${ROOT}/cmake/deps/zlib.cmake)
include(${ROOT}/cmake/deps/zstd.cmake)
include(${ROOT}/cmake/deps/xz.cmake)
function(morvu_deps_host)
    add_library(morvu_deps_host STATIC ${MORVU_DEP_SOURCES})
    target_compile_options(morvu_deps_host PRIVATE ${SAN} ${WARN})
    target_link_libraries(morvu_kernel_host PUBLIC morvu_deps_host)
    # Tests of the zstd users include its header through include/morvu/zstd.h.
    target_include_directories(morvu_kernel_host PUBLIC ${MORVU_ZSTD_DIR})
    target_compile_definitions(morvu_kernel_host PUBLIC ${MORVU_ZSTD_DEFINES})
endfunction()
cmake_language(DEFER CALL morvu_deps_host)
