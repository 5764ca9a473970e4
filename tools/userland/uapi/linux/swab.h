/* Byte swaps, as the compiler provides them. */
#ifndef MORVU_UAPI_SWAB_H
#define MORVU_UAPI_SWAB_H
#define __swab16(x) __builtin_bswap16(x)
#define __swab32(x) __builtin_bswap32(x)
#define __swab64(x) __builtin_bswap64(x)
/* The two 16-bit halves of a 32-bit word exchanged. */
#define __swahw32(x) ((unsigned int)(((unsigned int)(x) << 16) | ((unsigned int)(x) >> 16)))
#endif
