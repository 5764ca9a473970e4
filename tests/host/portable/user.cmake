# The user boundary: restart rules, signal frames, the vDSO and the tracing requests are portable.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/arch/powerpc/kernel/signal_restart.cpp)
# The vDSO's image reader and data-page writer.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/arch/powerpc/kernel/vdso_image.cpp
    ${ROOT}/arch/powerpc/kernel/vdso_data.cpp)
# Tracing: the processor side and the generic requests.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/arch/powerpc/kernel/ptrace.cpp
    ${ROOT}/kernel/ptrace.cpp
    ${ROOT}/kernel/ptrace_request.cpp)
# Signal frames: saving and restoring the registers, the frame position.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/arch/powerpc/kernel/signal_32.cpp)
# The signal stand-ins the frame code calls.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/signal_deliver.cpp
    ${ROOT}/kernel/task_work.cpp
)
