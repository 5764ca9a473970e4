# The flash stack: the MTD core, partitions and parsers, the character
# devices, concatenation and the map accessors, over the non-volatile memory
# core; tests drive them with the RAM device of tests/host/support/ram_mtd.h.
file(GLOB_RECURSE MORVU_HOST_MTD_SOURCES ${ROOT}/drivers/mtd/*.cpp)
# UBI's disks need the disk code as well: the UBI block seam stands for them.
list(REMOVE_ITEM MORVU_HOST_MTD_SOURCES ${ROOT}/drivers/mtd/ubi/block.cpp)
# The block side needs the disk code, which stays in the image: the block
# seam stands for the translation layer's one call from the core.
list(REMOVE_ITEM MORVU_HOST_MTD_SOURCES ${ROOT}/drivers/mtd/mtd_blkdevs.cpp ${ROOT}/drivers/mtd/mtdblock.cpp)
# The flash controller core that its NAND driver sits on.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${MORVU_HOST_MTD_SOURCES} ${ROOT}/drivers/nvmem/*.cpp
    ${ROOT}/drivers/memory/fsl_ifc.cpp)
