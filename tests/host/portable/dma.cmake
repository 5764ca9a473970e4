# DMA mapping: the direct path, the bounce buffer and the coherent areas with
# their memory-like mappings, on a fixture memory map.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/dma/swiotlb.cpp
    ${ROOT}/kernel/dma/direct.cpp
    ${ROOT}/kernel/dma/mapping.cpp
    ${ROOT}/kernel/dma/coherent.cpp
    ${ROOT}/kernel/memremap.cpp)
