# Serial lines: the serial core, the 16550 driver and GPIO modem lines over
# the GPIO core (drivers/tty/serial comes in with the terminal layer).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/gpio/*.cpp)
