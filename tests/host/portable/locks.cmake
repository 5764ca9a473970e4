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
    ${ROOT}/kernel/locking/rwsem.cpp
    ${ROOT}/kernel/locking/percpu-rwsem.cpp
    ${ROOT}/kernel/exit.cpp)

# The wake-up record of tests/host/seam/seam_wake.cpp sits between the
# sleeping primitives and the scheduler; the tasks-trace test records the
# grace-period thread's timed sleeps.
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC
    -Wl,--wrap=_Z21default_wake_functionP10wait_entryjiPv
    -Wl,--wrap=_Z15wake_up_processP11task_struct
    -Wl,--wrap=_Z13wake_up_stateP11task_structj
    -Wl,--wrap=_Z14wakeq_wake_allP5wakeq
    -Wl,--wrap=_Z21schedule_timeout_idlel)
