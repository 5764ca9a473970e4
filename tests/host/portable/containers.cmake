# Container types: the stand-ins they lean on build on the host as well.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/time/jiffies_standin.cpp
    ${ROOT}/kernel/preempt_standin.cpp
    ${ROOT}/kernel/workqueue_standin.cpp
    ${ROOT}/kernel/sched/wait_standin.cpp)
