# The LED core and class.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/drivers/leds/*.cpp)
