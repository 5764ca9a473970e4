# The I2C core, transfers, SMBus and the tree's clients; the SoC controller
# over a register model.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/i2c/*.cpp
    ${ROOT}/drivers/i2c/busses/*.cpp)
