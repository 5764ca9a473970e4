# The thermal core and the step-wise governor.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/drivers/thermal/*.cpp)
