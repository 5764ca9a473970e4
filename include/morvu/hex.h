// Hexadecimal digits and bytes, and hex dumps of memory.
#pragma once
#include <morvu/types.h>

// The value of one hexadecimal digit (either case), or -1; the time taken
// does not depend on the character.
int hex_to_bin(unsigned char ch);
[[nodiscard]] int hex2bin(u8 *dst, const char *src, size_t count);
char *bin2hex(char *dst, const void *src, size_t count);

enum { HEXDUMP_PREFIX_NONE, HEXDUMP_PREFIX_ADDRESS, HEXDUMP_PREFIX_OFFSET };

// One line of a dump: the characters it has, or would have had when the
// line buffer is too small (nothing is written past it).
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                    const void *buf, size_t len, bool ascii);
