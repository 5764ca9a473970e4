# The hierarchical page counters of the memory controller.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/mm/page_counter.cpp)
