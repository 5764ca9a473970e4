# Module requests build on the host beside the library runtime, over the
# user-mode helper seam.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/kernel/kmod.cpp)
