// Link-mode sets: 92 ethtool link modes in three 32-bit words, bit n in
// word n / 32.
#pragma once
#include <morvu/types.h>

// Keeps sets of link modes in plain u32 arrays that the caller owns, and offers set algebra, tests
// and single-bit edits on them. The enumerators are bit positions, not masks, so they go through
// the bit helpers and are not ORed together. Speeds, port types, autonegotiation, pause and FEC
// share one numbering, so one set can describe all of them. The whole-set helpers walk
// LINKMODE_WORDS words, while the bit helpers check the number against the mode count first.
// Nothing here locks or allocates; a new array holds garbage until it is zeroed, copied into or
// written as a result.
enum ethtool_link_mode_bit : int {
    ETHTOOL_LINK_MODE_10baseT_Half_BIT = 0,
    ETHTOOL_LINK_MODE_10baseT_Full_BIT = 1,
    ETHTOOL_LINK_MODE_100baseT_Half_BIT = 2,
    ETHTOOL_LINK_MODE_100baseT_Full_BIT = 3,
    ETHTOOL_LINK_MODE_1000baseT_Half_BIT = 4,
    ETHTOOL_LINK_MODE_1000baseT_Full_BIT = 5,
    ETHTOOL_LINK_MODE_Autoneg_BIT = 6,
    ETHTOOL_LINK_MODE_TP_BIT = 7,
    ETHTOOL_LINK_MODE_AUI_BIT = 8,
    ETHTOOL_LINK_MODE_MII_BIT = 9,
    ETHTOOL_LINK_MODE_FIBRE_BIT = 10,
    ETHTOOL_LINK_MODE_BNC_BIT = 11,
    ETHTOOL_LINK_MODE_10000baseT_Full_BIT = 12,
    ETHTOOL_LINK_MODE_Pause_BIT = 13,
    ETHTOOL_LINK_MODE_Asym_Pause_BIT = 14,
    ETHTOOL_LINK_MODE_2500baseX_Full_BIT = 15,
    ETHTOOL_LINK_MODE_Backplane_BIT = 16,
    ETHTOOL_LINK_MODE_1000baseKX_Full_BIT = 17,
    ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT = 18,
    ETHTOOL_LINK_MODE_10000baseKR_Full_BIT = 19,
    ETHTOOL_LINK_MODE_10000baseR_FEC_BIT = 20,
    ETHTOOL_LINK_MODE_20000baseMLD2_Full_BIT = 21,
    ETHTOOL_LINK_MODE_20000baseKR2_Full_BIT = 22,
    ETHTOOL_LINK_MODE_40000baseKR4_Full_BIT = 23,
    ETHTOOL_LINK_MODE_40000baseCR4_Full_BIT = 24,
    ETHTOOL_LINK_MODE_40000baseSR4_Full_BIT = 25,
    ETHTOOL_LINK_MODE_40000baseLR4_Full_BIT = 26,
    ETHTOOL_LINK_MODE_56000baseKR4_Full_BIT = 27,
    ETHTOOL_LINK_MODE_56000baseCR4_Full_BIT = 28,
    ETHTOOL_LINK_MODE_56000baseSR4_Full_BIT = 29,
    ETHTOOL_LINK_MODE_56000baseLR4_Full_BIT = 30,
    // Top bit of word 0; the next mode, 32, is bit 0 of word 1.
    ETHTOOL_LINK_MODE_25000baseCR_Full_BIT = 31,
    ETHTOOL_LINK_MODE_25000baseKR_Full_BIT = 32,
    ETHTOOL_LINK_MODE_25000baseSR_Full_BIT = 33,
    ETHTOOL_LINK_MODE_50000baseCR2_Full_BIT = 34,
    ETHTOOL_LINK_MODE_50000baseKR2_Full_BIT = 35,
    ETHTOOL_LINK_MODE_100000baseKR4_Full_BIT = 36,
    ETHTOOL_LINK_MODE_100000baseSR4_Full_BIT = 37,
    ETHTOOL_LINK_MODE_100000baseCR4_Full_BIT = 38,
    ETHTOOL_LINK_MODE_100000baseLR4_ER4_Full_BIT = 39,
    ETHTOOL_LINK_MODE_50000baseSR2_Full_BIT = 40,
    ETHTOOL_LINK_MODE_1000baseX_Full_BIT = 41,
    ETHTOOL_LINK_MODE_10000baseCR_Full_BIT = 42,
    ETHTOOL_LINK_MODE_10000baseSR_Full_BIT = 43,
    ETHTOOL_LINK_MODE_10000baseLR_Full_BIT = 44,
    ETHTOOL_LINK_MODE_10000baseLRM_Full_BIT = 45,
    ETHTOOL_LINK_MODE_10000baseER_Full_BIT = 46,
    ETHTOOL_LINK_MODE_2500baseT_Full_BIT = 47,
    ETHTOOL_LINK_MODE_5000baseT_Full_BIT = 48,
    ETHTOOL_LINK_MODE_FEC_NONE_BIT = 49,
    ETHTOOL_LINK_MODE_FEC_RS_BIT = 50,
    ETHTOOL_LINK_MODE_FEC_BASER_BIT = 51,
    ETHTOOL_LINK_MODE_50000baseKR_Full_BIT = 52,
    ETHTOOL_LINK_MODE_50000baseSR_Full_BIT = 53,
    ETHTOOL_LINK_MODE_50000baseCR_Full_BIT = 54,
    ETHTOOL_LINK_MODE_50000baseLR_ER_FR_Full_BIT = 55,
    ETHTOOL_LINK_MODE_50000baseDR_Full_BIT = 56,
    ETHTOOL_LINK_MODE_100000baseKR2_Full_BIT = 57,
    ETHTOOL_LINK_MODE_100000baseSR2_Full_BIT = 58,
    ETHTOOL_LINK_MODE_100000baseCR2_Full_BIT = 59,
    ETHTOOL_LINK_MODE_100000baseLR2_ER2_FR2_Full_BIT = 60,
    ETHTOOL_LINK_MODE_100000baseDR2_Full_BIT = 61,
    ETHTOOL_LINK_MODE_200000baseKR4_Full_BIT = 62,
    ETHTOOL_LINK_MODE_200000baseSR4_Full_BIT = 63,
    ETHTOOL_LINK_MODE_200000baseLR4_ER4_FR4_Full_BIT = 64,
    ETHTOOL_LINK_MODE_200000baseDR4_Full_BIT = 65,
    ETHTOOL_LINK_MODE_200000baseCR4_Full_BIT = 66,
    ETHTOOL_LINK_MODE_100baseT1_Full_BIT = 67,
    ETHTOOL_LINK_MODE_1000baseT1_Full_BIT = 68,
    ETHTOOL_LINK_MODE_400000baseKR8_Full_BIT = 69,
    ETHTOOL_LINK_MODE_400000baseSR8_Full_BIT = 70,
    ETHTOOL_LINK_MODE_400000baseLR8_ER8_FR8_Full_BIT = 71,
    ETHTOOL_LINK_MODE_400000baseDR8_Full_BIT = 72,
    ETHTOOL_LINK_MODE_400000baseCR8_Full_BIT = 73,
    ETHTOOL_LINK_MODE_FEC_LLRS_BIT = 74,
    ETHTOOL_LINK_MODE_100000baseKR_Full_BIT = 75,
    ETHTOOL_LINK_MODE_100000baseSR_Full_BIT = 76,
    ETHTOOL_LINK_MODE_100000baseLR_ER_FR_Full_BIT = 77,
    ETHTOOL_LINK_MODE_100000baseCR_Full_BIT = 78,
    ETHTOOL_LINK_MODE_100000baseDR_Full_BIT = 79,
    ETHTOOL_LINK_MODE_200000baseKR2_Full_BIT = 80,
    ETHTOOL_LINK_MODE_200000baseSR2_Full_BIT = 81,
    ETHTOOL_LINK_MODE_200000baseLR2_ER2_FR2_Full_BIT = 82,
    ETHTOOL_LINK_MODE_200000baseDR2_Full_BIT = 83,
    ETHTOOL_LINK_MODE_200000baseCR2_Full_BIT = 84,
    ETHTOOL_LINK_MODE_400000baseKR4_Full_BIT = 85,
    ETHTOOL_LINK_MODE_400000baseSR4_Full_BIT = 86,
    ETHTOOL_LINK_MODE_400000baseLR4_ER4_FR4_Full_BIT = 87,
    ETHTOOL_LINK_MODE_400000baseDR4_Full_BIT = 88,
    ETHTOOL_LINK_MODE_400000baseCR4_Full_BIT = 89,
    ETHTOOL_LINK_MODE_100baseFX_Half_BIT = 90,
    ETHTOOL_LINK_MODE_100baseFX_Full_BIT = 91,
    // One past the last mode, and the bound the bit helpers check against. It has to grow with
    // each mode added at the end, or the helpers ignore the new one.
    __ETHTOOL_LINK_MODE_MASK_NBITS = 92,
};

// The functions take bare pointers, so the compiler does not check that an array has this many
// words; a shorter one is overrun.
#define LINKMODE_WORDS 3
// Three words give 96 bits for 92 modes, leaving bits 92 to 95 spare. A 97th mode stops the build
// here.
static_assert(LINKMODE_WORDS * 32 >= __ETHTOOL_LINK_MODE_MASK_NBITS);

inline void linkmode_zero(u32 *m)
{
    for (int i = 0; i < LINKMODE_WORDS; i++)
        m[i] = 0;
}
inline void linkmode_copy(u32 *dst, const u32 *src)
{
    // Each word is read before the same word is written, so dst may be the same array as a or b.
    for (int i = 0; i < LINKMODE_WORDS; i++)
        dst[i] = src[i];
}
inline void linkmode_and(u32 *dst, const u32 *a, const u32 *b)
{
    for (int i = 0; i < LINKMODE_WORDS; i++)
        dst[i] = a[i] & b[i];
}
inline void linkmode_or(u32 *dst, const u32 *a, const u32 *b)
{
    for (int i = 0; i < LINKMODE_WORDS; i++)
        dst[i] = a[i] | b[i];
}
// Set difference: keeps the modes of a that are not in b. The order of a and b matters, unlike in
// the AND and OR helpers.
inline void linkmode_andnot(u32 *dst, const u32 *a, const u32 *b)
{
    for (int i = 0; i < LINKMODE_WORDS; i++)
        dst[i] = a[i] & ~b[i];
}
inline bool linkmode_empty(const u32 *m)
{
    // Compares whole words, so a stray spare bit, 92 to 95, would make the set non-empty. The bit
    // helpers cannot set one.
    for (int i = 0; i < LINKMODE_WORDS; i++)
        if (m[i])
            return false;
    return true;
}
inline bool linkmode_equal(const u32 *a, const u32 *b)
{
    for (int i = 0; i < LINKMODE_WORDS; i++)
        if (a[i] != b[i])
            return false;
    return true;
}
inline bool linkmode_intersects(const u32 *a, const u32 *b)
{
    // Answers whether the AND of both sets is non-empty without needing a third array, and stops
    // at the first shared word.
    for (int i = 0; i < LINKMODE_WORDS; i++)
        if (a[i] & b[i])
            return true;
    return false;
}
inline bool linkmode_test_bit(int nr, const u32 *m)
{
    // The cast turns a negative number into a huge one, so a single comparison rejects both ends,
    // and && keeps m from being read out of range. Mode 47 is word 1, bit 15.
    return (unsigned)nr < __ETHTOOL_LINK_MODE_MASK_NBITS && (m[nr / 32] >> (nr % 32)) & 1;
}
inline void linkmode_set_bit(int nr, u32 *m)
{
    // Out-of-range numbers are dropped silently. The 1u keeps the shift unsigned, which mode 31
    // needs to reach the top bit. The read-modify-write is not atomic, so concurrent writers need
    // their own lock.
    if ((unsigned)nr < __ETHTOOL_LINK_MODE_MASK_NBITS)
        m[nr / 32] |= 1u << (nr % 32);
}
inline void linkmode_clear_bit(int nr, u32 *m)
{
    if ((unsigned)nr < __ETHTOOL_LINK_MODE_MASK_NBITS)
        m[nr / 32] &= ~(1u << (nr % 32));
}
// Forces the bit to the given state whatever it was before; it does not toggle.
inline void linkmode_mod_bit(int nr, u32 *m, bool set)
{
    if (set)
        linkmode_set_bit(nr, m);
    else
        linkmode_clear_bit(nr, m);
}
// Sets each link mode of the array in m.
inline void linkmode_set_bit_array(const int *array, int n, u32 *m)
{
    // Adds to what m already holds, so zero m first for an exact set. Duplicates do no harm, and n
    // of zero or less changes nothing.
    for (int i = 0; i < n; i++)
        linkmode_set_bit(array[i], m);
}

// Pause resolution and setting.
void linkmode_resolve_pause(const u32 *local_adv, const u32 *partner_adv, bool *tx_pause, bool *rx_pause);
void linkmode_set_pause(u32 *advertisement, bool tx, bool rx);
