# Printing: the random stand-in and the run-time
# switches that the pointer extensions lean on build on the host as well.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/char/random_pool_standin.cpp
    ${ROOT}/kernel/jump_label.cpp)
