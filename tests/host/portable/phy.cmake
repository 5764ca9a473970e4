# The MDIO bus core, the PHY library and its drivers, over the fake buses
# of tests/host/phy/fake_mdio.h; the ethtool side comes with the network
# sources.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/net/phy/*.cpp)
