// The software PHY: Clause 22 registers emulated from a fixed link status.
#include <morvu/phy.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/printk.h>

namespace {

enum { SWMII_SPEED_10, SWMII_SPEED_100, SWMII_SPEED_1000, SWMII_DUPLEX_HALF = 0, SWMII_DUPLEX_FULL = 1 };

struct swmii_regs {
    u16 bmsr;
    u16 lpa;
    u16 lpagb;
    u16 estat;
};

// An entry here is ANDed with the duplex entry, so a bit survives only when both tables hold it.
// For speed 100 and full duplex, bmsr is 0x6000 & 0x4100 = 0x4000 and lpa is 0x0180 & 0x0140 =
// 0x0100. The rows must stay in SWMII_SPEED_ order, because the decoded speed is the index.
constexpr swmii_regs speed[] = {
    {0x0000, 0x0060, 0x0000, 0x0000},
    {0x6000, 0x0180, 0x0000, 0x0000},
    {0x0100, 0x0000, 0x0c00, 0x3000},
};

constexpr swmii_regs duplex[] = {
    {0x2100, 0x00a0, 0x0400, 0x1000},
    {0x4100, 0x0140, 0x0800, 0x2000},
};

int swphy_decode_speed(int s)
{
    switch (s) {
    case 1000: return SWMII_SPEED_1000;
    case 100: return SWMII_SPEED_100;
    case 10: return SWMII_SPEED_10;
    default: return -EINVAL;
    }
}

} // namespace

// A link that is down passes with any speed, while a link that is up needs one that
// swphy_decode_speed knows; otherwise swphy_read_reg would warn and read as 0.
int swphy_validate_state(const fixed_link_status *state)
{
    if (state->link && swphy_decode_speed(state->speed) < 0) {
        pr_warn("swphy: unknown speed\n");
        return -EINVAL;
    }
    return 0;
}

int swphy_read_reg(int reg, const fixed_link_status *state)
{
    if (reg > 29)
        return -1;
    int speed_index = swphy_decode_speed(state->speed);
    u16 bmsr = BMSR_ANEGCAPABLE;
    u16 estat = 0, lpa = 0, lpagb = 0;
    if (speed_index < 0) {
        // A down link carries no speed (an in-band-status link starts
        // all zero and is polled like any other): no abilities, no noise.
        if (WARN_ON(state->link))
            return 0;
        goto regs;
    }
    {
    // The enclosing braces end the scope of duplex_index before the regs label, since C++ forbids
    // a goto past an initialized variable that is still in scope.
    int duplex_index = state->duplex ? SWMII_DUPLEX_FULL : SWMII_DUPLEX_HALF;
    estat = speed[speed_index].estat & duplex[duplex_index].estat;
    // With the link down, a known speed still shows in estat and bmsr, but lpa and lpagb stay 0.
    if (state->link) {
        bmsr |= BMSR_LSTATUS | BMSR_ANEGCOMPLETE;
        lpa = speed[speed_index].lpa & duplex[duplex_index].lpa;
        lpagb = speed[speed_index].lpagb & duplex[duplex_index].lpagb;
        if (state->pause)
            lpa |= ADVERTISE_PAUSE_CAP;
        if (state->asym_pause)
            lpa |= ADVERTISE_PAUSE_ASYM;
    }
    bmsr |= speed[speed_index].bmsr & duplex[duplex_index].bmsr;
    }

regs:
    switch (reg) {
    case MII_BMCR: return BMCR_ANENABLE;
    case MII_BMSR: return bmsr;
    case MII_PHYSID1:
    case MII_PHYSID2: return 0;
    case MII_LPA: return lpa;
    case MII_STAT1000: return lpagb;
    case MII_ESTATUS: return estat;
    // No indirect MMD access.
    case MII_MMD_CTRL:
    case MII_MMD_DATA: return -1;
    default: return 0xffff;
    }
}
