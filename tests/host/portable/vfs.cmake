# The VFS objects: dentry and inode caches, attributes, the type registry
# and super blocks, over the host slab and scheduler seams.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/dcache.cpp
    ${ROOT}/fs/inode.cpp
    ${ROOT}/fs/attr.cpp
    ${ROOT}/fs/bad_inode.cpp
    ${ROOT}/fs/libfs.cpp
    ${ROOT}/fs/namei.cpp
    ${ROOT}/fs/d_path.cpp
    ${ROOT}/fs/seq_file_path.cpp
    ${ROOT}/fs/filesystems.cpp
    ${ROOT}/fs/super.cpp
    ${ROOT}/fs/fs_context.cpp
    ${ROOT}/fs/fs_parser.cpp
    ${ROOT}/fs/fs-writeback.cpp
    ${ROOT}/fs/namespace.cpp
    ${ROOT}/fs/namespace_init.cpp
    ${ROOT}/fs/namespace_tree.cpp
    ${ROOT}/fs/namespace_calls.cpp
    ${ROOT}/fs/pnode.cpp
    ${ROOT}/fs/fs_struct.cpp
    ${ROOT}/init/do_mounts_rootfs.cpp
    ${ROOT}/fs/ramfs/inode.cpp
    ${ROOT}/fs/libfs_pages.cpp
    ${ROOT}/fs/page_symlink.cpp
    ${ROOT}/init/boot_calls.cpp
    ${ROOT}/fs/permission.cpp
    ${ROOT}/fs/posix_acl.cpp
    ${ROOT}/fs/fsopen.cpp
    ${ROOT}/fs/anon_inodes.cpp
    ${ROOT}/fs/libfs_trans.cpp
    ${ROOT}/fs/libfs_pseudo.cpp
    ${ROOT}/fs/sync.cpp)
