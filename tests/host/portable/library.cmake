# The library runtime's stand-ins for the module loader, user-page
# pinning and packet buffers build on the host beside it.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/kernel/kmod_standin.cpp
    ${ROOT}/kernel/sched/pagefault_standin.cpp)
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/net/core/skbuff_standin.cpp)
