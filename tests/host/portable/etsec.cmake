# The eTSEC driver's computations that need no device: errata, hash
# positions, exact-match words, the default filer table, receive-error
# accounting and the transmit layout.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/net/ethernet/freescale/gianfar_hw.cpp)
