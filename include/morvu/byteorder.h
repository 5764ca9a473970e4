// Byte-order and unaligned access helpers. Wire and file fields are read
// through these even on this big-endian processor, so host builds of either
// byte order see the same values.
#pragma once
#include <morvu/types.h>
#include <morvu/string.h>

inline constexpr u16 swab16(u16 x) { return __builtin_bswap16(x); }
inline constexpr u32 swab32(u32 x) { return __builtin_bswap32(x); }
inline constexpr u64 swab64(u64 x) { return __builtin_bswap64(x); }

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline constexpr u16 cpu_to_le16(u16 x) { return swab16(x); }
inline constexpr u32 cpu_to_le32(u32 x) { return swab32(x); }
inline constexpr u64 cpu_to_le64(u64 x) { return swab64(x); }
inline constexpr u16 cpu_to_be16(u16 x) { return x; }
inline constexpr u32 cpu_to_be32(u32 x) { return x; }
inline constexpr u64 cpu_to_be64(u64 x) { return x; }
#else
inline constexpr u16 cpu_to_le16(u16 x) { return x; }
inline constexpr u32 cpu_to_le32(u32 x) { return x; }
inline constexpr u64 cpu_to_le64(u64 x) { return x; }
inline constexpr u16 cpu_to_be16(u16 x) { return swab16(x); }
inline constexpr u32 cpu_to_be32(u32 x) { return swab32(x); }
inline constexpr u64 cpu_to_be64(u64 x) { return swab64(x); }
#endif
inline constexpr u16 le16_to_cpu(u16 x) { return cpu_to_le16(x); }
inline constexpr u32 le32_to_cpu(u32 x) { return cpu_to_le32(x); }
inline constexpr u64 le64_to_cpu(u64 x) { return cpu_to_le64(x); }
inline constexpr u16 be16_to_cpu(u16 x) { return cpu_to_be16(x); }
inline constexpr u32 be32_to_cpu(u32 x) { return cpu_to_be32(x); }
inline constexpr u64 be64_to_cpu(u64 x) { return cpu_to_be64(x); }

// A word that may alias any object, for word-at-a-time work on aligned
// byte buffers.
using u32_alias = u32 __attribute__((may_alias));

// Unaligned loads and stores compile to plain accesses where the processor
// allows them; memcpy keeps them defined everywhere.
template <typename T>
inline T get_unaligned(const void *p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}
template <typename T>
inline void put_unaligned(T v, void *p)
{
    __builtin_memcpy(p, &v, sizeof(v));
}

inline u16 get_unaligned_le16(const void *p) { return le16_to_cpu(get_unaligned<u16>(p)); }
inline u32 get_unaligned_le32(const void *p) { return le32_to_cpu(get_unaligned<u32>(p)); }
inline u64 get_unaligned_le64(const void *p) { return le64_to_cpu(get_unaligned<u64>(p)); }
inline u16 get_unaligned_be16(const void *p) { return be16_to_cpu(get_unaligned<u16>(p)); }
inline u32 get_unaligned_be32(const void *p) { return be32_to_cpu(get_unaligned<u32>(p)); }
inline u64 get_unaligned_be64(const void *p) { return be64_to_cpu(get_unaligned<u64>(p)); }
inline void put_unaligned_le16(u16 v, void *p) { put_unaligned(cpu_to_le16(v), p); }
inline void put_unaligned_le32(u32 v, void *p) { put_unaligned(cpu_to_le32(v), p); }
inline void put_unaligned_le64(u64 v, void *p) { put_unaligned(cpu_to_le64(v), p); }
inline void put_unaligned_be16(u16 v, void *p) { put_unaligned(cpu_to_be16(v), p); }
inline void put_unaligned_be32(u32 v, void *p) { put_unaligned(cpu_to_be32(v), p); }
inline void put_unaligned_be64(u64 v, void *p) { put_unaligned(cpu_to_be64(v), p); }
