# The SPI core over a test controller, and the eSPI register model the
# controller driver is tested against.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/spi/*.cpp
    ${ROOT}/tests/models/espi_model.cpp)
