# The eTSEC driver: its computations that need no device (errata, hash
# positions, exact-match words, the default filer table, receive-error
# accounting and the transmit layout) and its rings, which run over the
# page allocator, direct DMA mapping and the controller model of
# tests/host/etsec/etsec_model.h; also the platform driver, its ethtool
# operations and the MDIO bus driver over that model.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/net/ethernet/freescale/gianfar_hw.cpp
    ${ROOT}/drivers/net/ethernet/freescale/gianfar_rings.cpp
    ${ROOT}/drivers/net/ethernet/freescale/gianfar.cpp
    ${ROOT}/drivers/net/ethernet/freescale/gianfar_ethtool.cpp
    ${ROOT}/drivers/net/ethernet/freescale/fsl_pq_mdio.cpp)
