# Printing: the run-time switches that the pointer extensions lean on
# build on the host as well.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/jump_label.cpp)
