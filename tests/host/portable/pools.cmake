# Pools, DMA pools and memory utilities, plus the stand-ins they build on.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/mm/mempool.cpp
    ${ROOT}/mm/dmapool.cpp
    ${ROOT}/mm/util.cpp
    ${ROOT}/drivers/base/devres.cpp
    ${ROOT}/drivers/base/core_standin.cpp
    ${ROOT}/drivers/base/component.cpp)
