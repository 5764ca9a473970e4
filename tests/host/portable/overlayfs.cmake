# Overlay: the mount options, the stored vocabulary and the merged listing.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/overlayfs/params.cpp
    ${ROOT}/fs/overlayfs/stored.cpp
    ${ROOT}/fs/overlayfs/listing.cpp)

# The whole overlay over a host tmpfs, for fuzz_ovl_handle alone.
set(MORVU_FUZZ_EXTRA_fuzz_ovl_handle
    ${ROOT}/fs/overlayfs/copy_up.cpp
    ${ROOT}/fs/overlayfs/dir.cpp
    ${ROOT}/fs/overlayfs/export.cpp
    ${ROOT}/fs/overlayfs/file.cpp
    ${ROOT}/fs/overlayfs/inode.cpp
    ${ROOT}/fs/overlayfs/namei.cpp
    ${ROOT}/fs/overlayfs/readdir.cpp
    ${ROOT}/fs/overlayfs/super.cpp
    ${ROOT}/fs/overlayfs/util.cpp
    ${ROOT}/fs/fhandle_export.cpp
    ${ROOT}/fs/remap_range.cpp
    ${ROOT}/fs/readdir.cpp
    ${ROOT}/mm/fadvise.cpp)
