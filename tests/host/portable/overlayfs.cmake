# Overlay: the mount options and the stored vocabulary.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/overlayfs/params.cpp
    ${ROOT}/fs/overlayfs/stored.cpp)
