# Sleeping locks, wait queues, completions, RCU and the CPU hot-plug states,
# over the real scheduler of sched.cmake.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/cpu.cpp
    ${ROOT}/kernel/kthread_standin.cpp
    ${ROOT}/kernel/sched/wait.cpp
    ${ROOT}/kernel/sched/wait_bit.cpp
    ${ROOT}/kernel/sched/swait.cpp
    ${ROOT}/kernel/sched/completion.cpp
    ${ROOT}/kernel/locking/mutex.cpp
    ${ROOT}/kernel/locking/semaphore.cpp
    ${ROOT}/kernel/locking/rwsem.cpp)
