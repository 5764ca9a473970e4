// IEEE 802.3 Clause 22 management registers and the MII register ioctls.
#pragma once
#include <morvu/types.h>

// Clause 22 register numbers.
#define MII_BMCR 0x00
#define MII_BMSR 0x01
#define MII_PHYSID1 0x02
#define MII_PHYSID2 0x03
#define MII_ADVERTISE 0x04
#define MII_LPA 0x05
#define MII_CTRL1000 0x09
#define MII_STAT1000 0x0a
#define MII_MMD_CTRL 0x0d
#define MII_MMD_DATA 0x0e
#define MII_ESTATUS 0x0f

// Control register.
#define BMCR_SPEED1000 0x0040u
#define BMCR_FULLDPLX 0x0100u
#define BMCR_ANRESTART 0x0200u
#define BMCR_ISOLATE 0x0400u
#define BMCR_PDOWN 0x0800u
#define BMCR_ANENABLE 0x1000u
#define BMCR_SPEED100 0x2000u
#define BMCR_LOOPBACK 0x4000u
#define BMCR_RESET 0x8000u

// Status register.
#define BMSR_LSTATUS 0x0004u
#define BMSR_ANEGCAPABLE 0x0008u
#define BMSR_ANEGCOMPLETE 0x0020u
#define BMSR_ESTATEN 0x0100u
#define BMSR_10HALF 0x0800u
#define BMSR_10FULL 0x1000u
#define BMSR_100HALF 0x2000u
#define BMSR_100FULL 0x4000u

// Advertisement and link-partner registers (Clause 22 and Clause 37 use).
#define ADVERTISE_10HALF 0x0020u
#define ADVERTISE_10FULL 0x0040u
#define ADVERTISE_100HALF 0x0080u
#define ADVERTISE_100FULL 0x0100u
#define ADVERTISE_100BASE4 0x0200u
#define ADVERTISE_PAUSE_CAP 0x0400u
#define ADVERTISE_PAUSE_ASYM 0x0800u
#define ADVERTISE_ALL (ADVERTISE_10HALF | ADVERTISE_10FULL | ADVERTISE_100HALF | ADVERTISE_100FULL)
#define LPA_LPACK 0x4000u
#define ADVERTISE_1000XFULL 0x0020u
#define ADVERTISE_1000XHALF 0x0040u
#define ADVERTISE_1000XPAUSE 0x0080u
#define ADVERTISE_1000XPSE_ASYM 0x0100u

// 1000BASE-T control and status.
#define ADVERTISE_1000HALF 0x0100u
#define ADVERTISE_1000FULL 0x0200u
#define CTL1000_PREFER_MASTER 0x0400u
#define CTL1000_AS_MASTER 0x0800u
#define CTL1000_ENABLE_MASTER 0x1000u
#define LPA_1000HALF 0x0400u
#define LPA_1000FULL 0x0800u
#define LPA_1000MSRES 0x4000u
#define LPA_1000MSFAIL 0x8000u

// Extended status.
#define ESTATUS_1000_THALF 0x1000u
#define ESTATUS_1000_TFULL 0x2000u
#define ESTATUS_1000_XFULL 0x8000u

// MMD access control register.
#define MII_MMD_CTRL_NOINCR 0x4000u
#define MII_MMD_CTRL_DEVAD_MASK 0x1fu

// The register ioctls.
#define SIOCGMIIPHY 0x8947
#define SIOCGMIIREG 0x8948
#define SIOCSMIIREG 0x8949
#define SIOCSHWTSTAMP 0x89b0

// The ioctl's data, at the start of the request's union.
struct mii_ioctl_data {
    u16 phy_id;
    u16 reg_num;
    u16 val_in;
    u16 val_out;
};
static_assert(sizeof(mii_ioctl_data) == 8);

// Clause 45 addressing in a PHY id: bit 15 set, bits 14:10 clear.
#define MDIO_PHY_ID_C45 0x8000u
#define MDIO_PHY_ID_PRTAD 0x03e0u
#define MDIO_PHY_ID_DEVAD 0x001fu
#define MDIO_PHY_ID_C45_MASK (MDIO_PHY_ID_C45 | 0x7c00u | MDIO_PHY_ID_PRTAD | MDIO_PHY_ID_DEVAD)

inline bool mdio_phy_id_is_c45(int phy_id)
{
    return (phy_id & MDIO_PHY_ID_C45) && !(phy_id & ~MDIO_PHY_ID_C45_MASK) && !(phy_id & 0x7c00);
}
inline int mdio_phy_id_prtad(int phy_id) { return (phy_id & MDIO_PHY_ID_PRTAD) >> 5; }
inline int mdio_phy_id_devad(int phy_id) { return phy_id & MDIO_PHY_ID_DEVAD; }
