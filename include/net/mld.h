// MLD messages as they lie on the wire (RFC 2710, RFC 3810); all fields
// big-endian.
#pragma once
#include <morvu/types.h>
#include <uapi/in6.h>

constexpr u8 ICMPV6_MGM_QUERY = 130;
constexpr u8 ICMPV6_MGM_REPORT = 131;
constexpr u8 ICMPV6_MGM_REDUCTION = 132;
constexpr u8 ICMPV6_MLD2_REPORT = 143;

// Version-1 messages, and the first 24 bytes of every query.
struct mld_msg {
    u8 type;
    u8 code;
    __be16 cksum;
    __be16 max_delay;
    __be16 reserved;
    in6_addr group;
};
static_assert(sizeof(mld_msg) == 24);

struct mld2_query {
    u8 type;
    u8 code;
    __be16 cksum;
    __be16 mrc;
    __be16 reserved;
    in6_addr group;
    u8 resv_s_qrv; // low three bits: the querier's robustness
    u8 qqic;
    __be16 nsrcs;
    // then nsrcs sources
};
static_assert(sizeof(mld2_query) == 28);

struct mld2_report {
    u8 type;
    u8 resv1;
    __be16 cksum;
    __be16 resv2;
    __be16 ngrec;
};
static_assert(sizeof(mld2_report) == 8);

struct mld2_grec {
    u8 grec_type;
    u8 grec_auxwords;
    __be16 grec_nsrcs;
    in6_addr grec_mca;
    // then grec_nsrcs sources
};
static_assert(sizeof(mld2_grec) == 20);

constexpr u8 MLD2_MODE_IS_INCLUDE = 1;
constexpr u8 MLD2_MODE_IS_EXCLUDE = 2;
constexpr u8 MLD2_CHANGE_TO_INCLUDE = 3;
constexpr u8 MLD2_CHANGE_TO_EXCLUDE = 4;
constexpr u8 MLD2_ALLOW_NEW_SOURCES = 5;
constexpr u8 MLD2_BLOCK_OLD_SOURCES = 6;

// The hop-by-hop header every MLD message carries: Router Alert (MLD)
// and two bytes of padding.
constexpr u8 MLD_HOPOPT[8] = {58, 0, 5, 2, 0, 0, 1, 0};

// The maximum response code of a version-2 query in milliseconds.
constexpr u32 mld2_mrc_ms(u16 c)
{
    return c < 32768 ? c : ((u32)(c & 0x0fff) | 0x1000) << (((c >> 12) & 7) + 3);
}
// The querier's query interval code in seconds.
constexpr u32 mld2_qqic_s(u8 q)
{
    return q < 128 ? q : ((u32)(q & 0x0f) | 0x10) << (((q >> 4) & 7) + 3);
}
static_assert(mld2_mrc_ms(0x8000) == 32768);
static_assert(mld2_qqic_s(0x80) == 128);
