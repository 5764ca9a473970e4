# The QUICC Engine UCC Ethernet driver, over the engine's register model
# of tests/host/qe and the descriptor rings in the fixture's memory.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/net/ethernet/freescale/ucc_geth.cpp
    ${ROOT}/drivers/net/ethernet/freescale/ucc_geth_ethtool.cpp
    ${ROOT}/drivers/net/ethernet/freescale/ucc_geth_init.cpp)
