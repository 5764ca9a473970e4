# Sleeping locks, wait queues, completions, RCU and the CPU hot-plug states,
# over the real scheduler of sched.cmake.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/cpu.cpp)
