# The scheduler's run-queue code, classes, policies and accounting, and the
# task-record limits, with a fake task clock and a seam for the switch
# (tests/host/seam/seam_sched.cpp). The boot task record is the real one.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/sched/core.cpp
    ${ROOT}/kernel/sched/fair.cpp
    ${ROOT}/kernel/sched/idle.cpp
    ${ROOT}/kernel/sched/policy.cpp
    ${ROOT}/kernel/sched/cputime.cpp
    ${ROOT}/kernel/sched/loadavg.cpp
    ${ROOT}/kernel/sched/cpuacct.cpp
    ${ROOT}/kernel/sched/rt.cpp
    ${ROOT}/kernel/sched/deadline.cpp
    ${ROOT}/kernel/sched/group.cpp
    ${ROOT}/kernel/locking/rtmutex.cpp
    ${ROOT}/kernel/sched/cpu_controller.cpp
    ${ROOT}/kernel/sched/membarrier.cpp
    ${ROOT}/kernel/fork.cpp
    ${ROOT}/kernel/signal.cpp
    ${ROOT}/kernel/signal_rules.cpp
    ${ROOT}/kernel/futex_core.cpp
    ${ROOT}/kernel/cgroup/core.cpp
    ${ROOT}/kernel/cgroup/bundle.cpp
    ${ROOT}/kernel/cgroup/migrate.cpp
    ${ROOT}/kernel/cgroup/files.cpp
    ${ROOT}/kernel/cgroup/fs.cpp
    ${ROOT}/kernel/cgroup/lifecycle.cpp
    ${ROOT}/kernel/cgroup/startup.cpp
    ${ROOT}/kernel/cgroup/pids.cpp
    ${ROOT}/kernel/cgroup/rdma.cpp
    ${ROOT}/kernel/cgroup/namespace.cpp
    ${ROOT}/kernel/cgroup/cpu.cpp
    ${ROOT}/kernel/cgroup/rstat.cpp
    ${ROOT}/kernel/cgroup/freezer.cpp
    ${ROOT}/kernel/cgroup/v1.cpp
    ${ROOT}/kernel/cgroup/v1_files.cpp
    ${ROOT}/kernel/cgroup/socket.cpp
    ${ROOT}/init/init_task.cpp)

# The scheduling classes are compared by position: lay their sections out
# in order, as the image's linker script does.
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC
    -Wl,-T,${CMAKE_SOURCE_DIR}/seam/sched_sections.ld)
