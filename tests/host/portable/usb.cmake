# The USB transceiver registry and the PCI USB hand-off.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/drivers/usb/phy/*.cpp ${ROOT}/drivers/usb/host/*.cpp)
