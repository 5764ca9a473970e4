# The slab layout arithmetic (orders, object counts, alignment, the
# size-class index and made-up cache names) builds on the host; the
# allocator itself runs in the test image.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/mm/slab_layout.cpp)
