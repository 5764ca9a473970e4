# Kernel log, consoles, notifier chains and reboot logic, and the lock
# stand-ins they use, build on the host.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/printk/*.cpp
    ${ROOT}/kernel/notifier.cpp
    ${ROOT}/kernel/reboot.cpp
    ${ROOT}/kernel/module_standin.cpp
    ${ROOT}/drivers/tty/tty_ldisc_standin.cpp)
