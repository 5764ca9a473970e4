/* The fixed-width types and the few format macros the third-party sources
   name (liblzma's headers); nothing here prints. */
#ifndef MORVU_DEPS_INTTYPES_H
#define MORVU_DEPS_INTTYPES_H
#include <stdint.h>
#define UINT32_C(c) c##U
#define UINT64_C(c) c##ULL
#define PRIu32 "u"
#define PRIx32 "x"
#define PRIX32 "X"
#define PRIu64 "llu"
#define PRIx64 "llx"
#define PRIX64 "llX"
#endif
