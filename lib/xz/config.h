/* liblzma's configuration for the kernel and the host tests: no threads,
   the .xz stream decoder with LZMA2 and the PowerPC branch filter, the
   CRC32, CRC64 and SHA-256 checks, and the raw LZMA1 coders. */
#ifndef MORVU_XZ_CONFIG_H
#define MORVU_XZ_CONFIG_H

#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDBOOL_H 1
#define HAVE__BOOL 1
#define HAVE___BUILTIN_BSWAPXX 1
#define HAVE___BUILTIN_ASSUME_ALIGNED 1
#define SIZEOF_SIZE_T __SIZEOF_SIZE_T__
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define WORDS_BIGENDIAN 1
#endif

#define HAVE_DECODER_LZMA1 1
#define HAVE_DECODER_LZMA2 1
#define HAVE_DECODER_POWERPC 1
#define HAVE_ENCODER_LZMA1 1
#define HAVE_MF_HC4 1
#define HAVE_MF_BT4 1

#define HAVE_CHECK_CRC32 1
#define HAVE_CHECK_CRC64 1
#define HAVE_CHECK_SHA256 1
#define HAVE_INTERNAL_SHA256 1

/* The library's own names only: no versioned symbols, no visibility. */
#define HAVE_VISIBILITY 0

/* Unaligned words are cheap here (the build turns strict alignment off for
   the library): the match finder compares and hashes a word at a time. */
#define TUKLIB_FAST_UNALIGNED_ACCESS 1

/* The kernel is freestanding, so memcpy and memset are calls unless asked
   for by their built-in names: the library's word reads are small copies
   that should compile to loads. */
#include <string.h>
#define memcpy(dst, src, n) __builtin_memcpy(dst, src, n)
#define memset(dst, c, n) __builtin_memset(dst, c, n)

#endif
