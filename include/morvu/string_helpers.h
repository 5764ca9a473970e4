// Escaping bytes for display, undoing escapes, quotable copies and
// human-readable sizes.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>

#define ESC_WHITESPACE 0x01u
#define ESC_SPECIAL 0x02u
#define ESC_NUL 0x04u
#define ESC_OCTAL 0x08u
#define ESC_ANY (ESC_WHITESPACE | ESC_SPECIAL | ESC_NUL | ESC_OCTAL)
#define ESC_NONPRINT 0x10u
#define ESC_ANY_NONPRINT (ESC_ANY | ESC_NONPRINT)
#define ESC_HEX 0x20u

#define UNESC_WHITESPACE 0x01u
#define UNESC_OCTAL 0x02u
#define UNESC_HEX 0x04u
#define UNESC_SPECIAL 0x08u
#define UNESC_ANY (UNESC_WHITESPACE | UNESC_OCTAL | UNESC_HEX | UNESC_SPECIAL)

enum string_size_units { SIZE_UNITS_1000 = 0, SIZE_UNITS_1024 = 1 };

// The full escaped length, which may exceed osz; no terminator is added.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags, const char *only);
int string_escape_mem_ascii(const char *src, size_t isz, char *dst, size_t osz);
// size 0 means unlimited (for unescaping in place); dst is terminated.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
char *kstrdup_quotable(const char *src, gfp_t gfp);
void kfree_strarray(char **array, size_t n);
void string_get_size(u64 size, u64 blk_size, string_size_units units, char *buf, int len);
