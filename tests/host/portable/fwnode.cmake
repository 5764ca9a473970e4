# The firmware-node property interface, the property entries of software
# nodes and the processor's cache records built from the tree.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/base/property.cpp
    ${ROOT}/drivers/base/swnode.cpp
    ${ROOT}/arch/powerpc/kernel/cacheinfo.cpp)
