// Conversions between the processor's byte order and fixed wire orders.
// The processor is big-endian; host test builds may not be.
#pragma once
#include <morvu/types.h>

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline constexpr u16 be16_to_cpu(__be16 v) { return v; }
inline constexpr u32 be32_to_cpu(__be32 v) { return v; }
inline constexpr u16 le16_to_cpu(__le16 v) { return __builtin_bswap16(v); }
inline constexpr u32 le32_to_cpu(__le32 v) { return __builtin_bswap32(v); }
#else
inline constexpr u16 be16_to_cpu(__be16 v) { return __builtin_bswap16(v); }
inline constexpr u32 be32_to_cpu(__be32 v) { return __builtin_bswap32(v); }
inline constexpr u16 le16_to_cpu(__le16 v) { return v; }
inline constexpr u32 le32_to_cpu(__le32 v) { return v; }
#endif
inline constexpr __be16 cpu_to_be16(u16 v) { return be16_to_cpu(v); }
inline constexpr __be32 cpu_to_be32(u32 v) { return be32_to_cpu(v); }
inline constexpr __le16 cpu_to_le16(u16 v) { return le16_to_cpu(v); }
inline constexpr __le32 cpu_to_le32(u32 v) { return le32_to_cpu(v); }
