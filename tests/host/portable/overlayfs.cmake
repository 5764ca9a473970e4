# Overlay: the mount options, the stored vocabulary and the merged listing.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/overlayfs/params.cpp
    ${ROOT}/fs/overlayfs/stored.cpp
    ${ROOT}/fs/overlayfs/listing.cpp)
