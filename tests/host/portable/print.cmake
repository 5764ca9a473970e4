# Printing: the random, and pid stand-ins and the run-time
# switches that the pointer extensions lean on build on the host as well.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/char/random_pool_standin.cpp
    ${ROOT}/kernel/pid_standin.cpp
    ${ROOT}/mm/usercopy_standin.cpp
    ${ROOT}/kernel/jump_label.cpp)
