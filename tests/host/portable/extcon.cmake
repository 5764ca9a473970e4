# The external-connector class.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/drivers/extcon/*.cpp)
