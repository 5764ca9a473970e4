# The user boundary: the system-call restart rules and the vDSO are portable.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/arch/powerpc/kernel/signal_restart.cpp)
# The vDSO's image reader and data-page writer.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/arch/powerpc/kernel/vdso_image.cpp
    ${ROOT}/arch/powerpc/kernel/vdso_data.cpp)
