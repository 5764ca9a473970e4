// Formatted output into caller buffers. Never writes past the buffer, always
// terminates when size > 0; vsnprintf/snprintf return the length the whole
// text would have had, vscnprintf/scnprintf the length actually stored.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
int vsprintf(char *buf, const char *fmt, va_list args);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);

// Decimal value right-aligned to width, no terminator; 0 when it does not fit.
int number_to_decimal_str(char *buf, size_t size, u64 value, int width);

extern const char hex_asc[];
extern const char hex_asc_upper[];
#define hex_asc_lo(x) hex_asc[((x) & 0x0f)]
#define hex_asc_hi(x) hex_asc[((x) & 0xf0) >> 4]
#define hex_asc_upper_lo(x) hex_asc_upper[((x) & 0x0f)]
#define hex_asc_upper_hi(x) hex_asc_upper[((x) & 0xf0) >> 4]

// Formatted input: the number of conversions that assigned a value; the scan
// stops at the first mismatch. The lenient simple_strto* are in kstrtox.h.
int vsscanf(const char *text, const char *fmt, va_list args);
__scanf(2, 3) int sscanf(const char *text, const char *fmt, ...);

// The record of %pV: a nested format and its argument list.
struct va_format {
    const char *fmt;
    va_list *va;
};

// Formats into a new allocation of exactly the text's size; null when
// memory is short. May sleep when the flags allow it.
__printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap);
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
// May return fmt itself or the one string argument when they lie in
// read-only data; release with kfree_const.
__printf(2, 0) const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap);
