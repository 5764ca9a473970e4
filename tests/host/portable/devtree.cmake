# Device tree, flat-tree reader, early memory map and their stand-ins.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/of/*.cpp
    ${ROOT}/mm/memblock.cpp
    ${ROOT}/drivers/char/random_standin.cpp
    ${ROOT}/kernel/dma/coherent_standin.cpp
    ${ROOT}/kernel/panic_standin.cpp
    ${ROOT}/init/initrd_standin.cpp)
