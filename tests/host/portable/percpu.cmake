# The per-CPU allocator builds on the host over the fixture memory map, with
# the page allocator, the early memory map and the host slab seam.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/mm/percpu*.cpp)
