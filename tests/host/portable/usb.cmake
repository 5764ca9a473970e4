# The USB transceiver registry.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/drivers/usb/phy/*.cpp)
