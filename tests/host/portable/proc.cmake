# The /proc entry tree, its inodes and wrapped files, and the "proc" type
# over the VFS objects of vfs.cmake; the start-up sequence stays in the image.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/proc/generic.cpp
    ${ROOT}/fs/proc/inode.cpp
    ${ROOT}/fs/proc/root.cpp
    ${ROOT}/fs/proc/proc_tty.cpp
    ${ROOT}/fs/proc/base.cpp
    ${ROOT}/fs/proc/self.cpp
    ${ROOT}/fs/proc/array.cpp
    ${ROOT}/fs/proc/array_status.cpp
    ${ROOT}/fs/proc/base_files.cpp
    ${ROOT}/fs/proc/base_files_mem.cpp
    ${ROOT}/fs/proc_namespace.cpp
    ${ROOT}/fs/proc/fd.cpp
    ${ROOT}/fs/proc/map_files.cpp
    ${ROOT}/fs/proc/namespaces.cpp
    ${ROOT}/fs/nsfs.cpp
    ${ROOT}/fs/proc/proc_net.cpp
    ${ROOT}/fs/locks.cpp)
