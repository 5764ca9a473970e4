# The initial RAM file system unpacker with the built-in archive it unpacks
# first, over the host's fake of the start-up file routines
# (tests/host/seam/seam_boot_files.cpp).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/init/initramfs.cpp)
include(${ROOT}/cmake/initramfs.cmake)
morvu_initramfs_builtin(${CMAKE_BINARY_DIR}/generated MORVU_HOST_INITRAMFS_SRC)
cmake_language(DEFER CALL target_sources morvu_kernel_host PRIVATE ${MORVU_HOST_INITRAMFS_SRC})
