# Kernel objects, uevents, the device core, the in-memory sysfs with the user-mode helper
# stand-in they start, the device-number map and the system-core list.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/sysfs/sysfs_standin.cpp
    ${ROOT}/kernel/umh_standin.cpp
    ${ROOT}/kernel/ksysfs_standin.cpp
    ${ROOT}/lib/uevent_standin.cpp
    ${ROOT}/drivers/base/core.cpp
    ${ROOT}/drivers/base/core_services.cpp
    ${ROOT}/drivers/base/core_fwnode.cpp
    ${ROOT}/drivers/base/links.cpp
    ${ROOT}/drivers/base/bus.cpp
    ${ROOT}/drivers/base/dd.cpp
    ${ROOT}/drivers/base/driver.cpp
    ${ROOT}/drivers/base/class.cpp
    ${ROOT}/drivers/base/init.cpp
    ${ROOT}/drivers/base/platform_standin.cpp
    ${ROOT}/kernel/async.cpp
    ${ROOT}/drivers/base/map.cpp
    ${ROOT}/drivers/base/syscore.cpp)
