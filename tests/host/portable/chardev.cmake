# The character-device registry, the misc devices and the memory devices
# over the device-number map and the module-loader stand-in.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/fs/char_dev.cpp ${ROOT}/drivers/char/mem.cpp)
