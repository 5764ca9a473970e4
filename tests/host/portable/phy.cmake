# The MDIO bus core, the PHY library and its drivers, over the fake buses
# of tests/host/phy/fake_mdio.h; the ethtool side is the stand-in.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/net/phy/*.cpp
    ${ROOT}/net/ethtool/phy_hooks_standin.cpp)
