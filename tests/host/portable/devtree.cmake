# Device tree, flat-tree reader, early memory map, the resource trees and
# the stand-ins they lean on.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/of/*.cpp
    ${ROOT}/mm/memblock.cpp
    ${ROOT}/init/do_mounts.cpp
    ${ROOT}/kernel/resource.cpp)
