# Pipe ring arithmetic and slot operations, select bitmaps and slack.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/fs/pipe_ring.cpp
    ${ROOT}/fs/select_bits.cpp)
