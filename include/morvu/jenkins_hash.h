// Bob Jenkins' lookup3 hash over 32-bit words, in line for the hash
// tables that key on addresses.
#pragma once
#include <morvu/types.h>

inline constexpr u32 jenkins_rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

#define JENKINS_MIX(a, b, c)                        \
    do {                                            \
        a -= c; a ^= jenkins_rol32(c, 4);  c += b;  \
        b -= a; b ^= jenkins_rol32(a, 6);  a += c;  \
        c -= b; c ^= jenkins_rol32(b, 8);  b += a;  \
        a -= c; a ^= jenkins_rol32(c, 16); c += b;  \
        b -= a; b ^= jenkins_rol32(a, 19); a += c;  \
        c -= b; c ^= jenkins_rol32(b, 4);  b += a;  \
    } while (0)

#define JENKINS_FINAL(a, b, c)                      \
    do {                                            \
        c ^= b; c -= jenkins_rol32(b, 14);          \
        a ^= c; a -= jenkins_rol32(c, 11);          \
        b ^= a; b -= jenkins_rol32(a, 25);          \
        c ^= b; c -= jenkins_rol32(b, 16);          \
        a ^= c; a -= jenkins_rol32(c, 4);           \
        b ^= a; b -= jenkins_rol32(a, 14);          \
        c ^= b; c -= jenkins_rol32(b, 24);          \
    } while (0)

constexpr u32 JENKINS_INITVAL = 0xdeadbeef;

inline u32 jenkins_hash_words(const u32 *k, u32 length, u32 initval)
{
    u32 a, b, c;
    a = b = c = JENKINS_INITVAL + (length << 2) + initval;
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        JENKINS_MIX(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
    case 3:
        c += k[2];
        [[fallthrough]];
    case 2:
        b += k[1];
        [[fallthrough]];
    case 1:
        a += k[0];
        JENKINS_FINAL(a, b, c);
        break;
    default:
        break;
    }
    return c;
}

inline u32 jenkins_hash_nwords(u32 a, u32 b, u32 c, u32 initval)
{
    a += initval;
    b += initval;
    c += initval;
    JENKINS_FINAL(a, b, c);
    return c;
}

inline u32 jenkins_hash_3words(u32 a, u32 b, u32 c, u32 initval)
{
    return jenkins_hash_nwords(a, b, c, initval + JENKINS_INITVAL + (3 << 2));
}

// The start value of a key of nwords words under initval. A table hashing
// under a fixed secret may keep the secret in this form: the hashes below
// then take it as is.
constexpr u32 jenkins_start(u32 nwords, u32 initval) { return JENKINS_INITVAL + (nwords << 2) + initval; }

// jenkins_hash_words(k, 4, initval) from jenkins_start(4, initval).
inline u32 jenkins_hash_4words_from(const u32 *k, u32 start)
{
    u32 a = start + k[0], b = start + k[1], c = start + k[2];
    JENKINS_MIX(a, b, c);
    a += k[3];
    JENKINS_FINAL(a, b, c);
    return c;
}

// jenkins_hash_3words(a, b, c, initval) from jenkins_start(3, initval).
inline u32 jenkins_hash_3words_from(u32 a, u32 b, u32 c, u32 start)
{
    return jenkins_hash_nwords(a, b, c, start);
}

inline u32 jenkins_hash_2words(u32 a, u32 b, u32 initval)
{
    return jenkins_hash_nwords(a, b, 0, initval + JENKINS_INITVAL + (2 << 2));
}
