# The SPI core over a test controller.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/spi/*.cpp)
