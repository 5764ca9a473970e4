# Kernel objects, uevents and the in-memory sysfs, with the user-mode helper
# stand-in they start.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/sysfs/sysfs_standin.cpp
    ${ROOT}/kernel/umh_standin.cpp
    ${ROOT}/kernel/ksysfs_standin.cpp
    ${ROOT}/lib/uevent_standin.cpp)
