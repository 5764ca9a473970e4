# Kernel objects, uevents, the in-memory sysfs with the user-mode helper
# stand-in they start, the device-number map and the system-core list.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/sysfs/sysfs_standin.cpp
    ${ROOT}/kernel/umh_standin.cpp
    ${ROOT}/kernel/ksysfs_standin.cpp
    ${ROOT}/lib/uevent_standin.cpp
    ${ROOT}/drivers/base/map.cpp
    ${ROOT}/drivers/base/syscore.cpp)
