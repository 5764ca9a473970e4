# The initial RAM file system unpacker over the in-memory stand-in of the
# start-up file routines, with the built-in archive it unpacks first.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/init/initramfs.cpp
    ${ROOT}/init/boot_calls_standin.cpp)
include(${ROOT}/cmake/initramfs.cmake)
morvu_initramfs_builtin(${CMAKE_BINARY_DIR}/generated MORVU_HOST_INITRAMFS_SRC)
cmake_language(DEFER CALL target_sources morvu_kernel_host PRIVATE ${MORVU_HOST_INITRAMFS_SRC})
