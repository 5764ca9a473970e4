# The sysctl registry and its boot arguments, over the value handlers of
# pagealloc.cmake.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/proc/proc_sysctl.cpp
    ${ROOT}/fs/proc/proc_sysctl_args.cpp)
