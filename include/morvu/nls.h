// Character-set tables and the UTF-8, UTF-32 and UTF-16 conversions for
// file systems with foreign name encodings.
#pragma once
#include <morvu/types.h>

struct module;

using unicode_t = u32;
using wchar16_t = u16;

struct nls_table {
    const char *charset;
    const char *alias;
    int (*uni2char)(wchar16_t uni, unsigned char *out, int boundlen);
    int (*char2uni)(const unsigned char *rawstring, int boundlen, wchar16_t *uni);
    const unsigned char *charset2lower;
    const unsigned char *charset2upper;
    module *owner;
    nls_table *next;
};

// UTF-16 byte orders.
enum utf16_endian { UTF16_HOST_ENDIAN = 0, UTF16_LITTLE_ENDIAN = 1, UTF16_BIG_ENDIAN = 2 };

int __register_nls(nls_table *nls, module *owner);
int unregister_nls(nls_table *nls);
nls_table *load_nls(const char *charset);
void unload_nls(nls_table *nls);
nls_table *load_nls_default();

int utf8_to_utf32(const u8 *s, int len, unicode_t *pu);
int utf32_to_utf8(unicode_t u, u8 *s, int maxlen);
int utf8s_to_utf16s(const u8 *s, int len, utf16_endian endian, wchar16_t *pwcs, int maxlen);
int utf16s_to_utf8s(const wchar16_t *pwcs, int len, utf16_endian endian, u8 *s, int maxlen);
