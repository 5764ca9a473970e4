# The page allocator, zone set-up, the boot-option parsers and the
# parameter walker build on the host against a fixture memory map.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/mm/page_alloc*.cpp
    ${ROOT}/mm/page_dump.cpp
    ${ROOT}/mm/mm_init.cpp
    ${ROOT}/mm/memblock_release.cpp
    ${ROOT}/kernel/params.cpp
    ${ROOT}/kernel/smp.cpp
    ${ROOT}/kernel/dma.cpp
    ${ROOT}/kernel/sysctl.cpp
    ${ROOT}/init/boot_options.cpp)
