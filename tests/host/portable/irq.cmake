# The interrupt core, softirqs, the interrupt entry's portable part and the
# MPIC (against the register model of seam/include/asm/io.h), with the
# stand-ins they use. The architecture headers they need reach them through
# forwarding headers in seam/include/asm, so the C library's own asm headers
# stay visible to the tests.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/irq/*.cpp
    ${ROOT}/kernel/softirq.cpp
    ${ROOT}/drivers/char/random_irq_standin.cpp
    ${ROOT}/arch/powerpc/kernel/irq.cpp
    ${ROOT}/arch/powerpc/sysdev/mpic.cpp
    ${ROOT}/arch/powerpc/sysdev/mpic_err.cpp)
