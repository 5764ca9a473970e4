# The block layer: bios, the block core, the multi-queue layer, limits,
# the queue directory and the scheduler framework, with their stand-ins.
# The disk stand-in's root lookups are the block seam's on the host
# (tests/host/seam/seam_block.cpp), which reads partition tables too.
file(GLOB MORVU_HOST_BLOCK_SOURCES ${ROOT}/block/*.cpp)
# The disk code stays in the image: the seam stands for it here, also under
# the ioctls (block/ioctl.cpp). The device numbers (block/majors.cpp) build
# here too.
list(REMOVE_ITEM MORVU_HOST_BLOCK_SOURCES ${ROOT}/block/genhd.cpp
     ${ROOT}/block/disk-events.cpp)
list(APPEND MORVU_HOST_SOURCE_GLOBS ${MORVU_HOST_BLOCK_SOURCES})
# The table parsers over the seam's image reader.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/block/partitions/check.cpp ${ROOT}/block/partitions/msdos.cpp
     ${ROOT}/block/partitions/efi.cpp)
