# The interrupt core, softirqs, the interrupt entry's portable part and the
# MPIC (against the register model of seam/include/asm/io.h), with the
# stand-ins they use. Architecture headers that need no instructions come
# from arch/powerpc/include, after the seam's own.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/irq/*.cpp
    ${ROOT}/kernel/softirq.cpp
    ${ROOT}/kernel/time/timer_standin.cpp
    ${ROOT}/kernel/sched/core_standin.cpp
    ${ROOT}/kernel/cred_standin.cpp
    ${ROOT}/fs/proc/proc_standin.cpp
    ${ROOT}/drivers/char/random_irq_standin.cpp
    ${ROOT}/arch/powerpc/kernel/irq.cpp
    ${ROOT}/arch/powerpc/sysdev/mpic.cpp
    ${ROOT}/arch/powerpc/sysdev/mpic_err.cpp)
cmake_language(DEFER CALL target_include_directories morvu_kernel_host PUBLIC
    ${ROOT}/arch/powerpc/include)
