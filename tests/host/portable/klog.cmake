# Kernel log, consoles, notifier chains and reboot logic, and the module
# stand-in they use, build on the host.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/printk/*.cpp
    ${ROOT}/kernel/notifier.cpp
    ${ROOT}/kernel/reboot.cpp
    ${ROOT}/kernel/module/kallsyms.cpp
    ${ROOT}/kernel/module/refs.cpp)
