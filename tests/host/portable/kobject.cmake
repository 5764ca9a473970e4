# Kernel objects, uevents, the device core, kernfs and sysfs (the user-mode
# helpers they start are the seam's), the device-number map and the system-core list.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/kernfs/dir.cpp
    ${ROOT}/fs/kernfs/file.cpp
    ${ROOT}/fs/kernfs/symlink.cpp
    ${ROOT}/fs/kernfs/inode.cpp
    ${ROOT}/fs/kernfs/dir_inode.cpp
    ${ROOT}/fs/kernfs/mount.cpp
    ${ROOT}/fs/xattr.cpp
    ${ROOT}/fs/sysfs/dir.cpp
    ${ROOT}/fs/sysfs/file.cpp
    ${ROOT}/fs/sysfs/group.cpp
    ${ROOT}/fs/sysfs/symlink.cpp
    ${ROOT}/fs/sysfs/mount.cpp
    ${ROOT}/fs/debugfs/inode.cpp
    ${ROOT}/fs/debugfs/file.cpp
    ${ROOT}/kernel/ksysfs.cpp
    ${ROOT}/drivers/base/core.cpp
    ${ROOT}/drivers/base/core_services.cpp
    ${ROOT}/drivers/base/core_fwnode.cpp
    ${ROOT}/drivers/base/links.cpp
    ${ROOT}/drivers/base/bus.cpp
    ${ROOT}/drivers/base/dd.cpp
    ${ROOT}/drivers/base/driver.cpp
    ${ROOT}/drivers/base/class.cpp
    ${ROOT}/drivers/base/init.cpp
    ${ROOT}/drivers/base/cpu.cpp
    ${ROOT}/drivers/base/attribute_container.cpp
    ${ROOT}/drivers/base/transport_class.cpp
    ${ROOT}/drivers/base/platform.cpp
    ${ROOT}/kernel/async.cpp
    ${ROOT}/drivers/base/map.cpp
    ${ROOT}/drivers/base/syscore.cpp)

# The device core makes its link workqueue at start-up and flushes its
# deferred-probe work: the host hands out workqueues over the seam's pools
# and runs the queued items before a flush (tests/host/seam/seam_workqueue.cpp).
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC
    -Wl,--wrap=_Z15alloc_workqueuePKcjiz
    -Wl,--wrap=_Z10flush_workP9work_item
    -Wl,--wrap=_Z15flush_workqueueP9workqueue)
