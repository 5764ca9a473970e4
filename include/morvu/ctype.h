// Character classes by the Latin-1 table _ctype: no locale exists, and
// 0xA0 counts as white space, 0xC0-0xFE as letters.
#pragma once
#include <morvu/types.h>

#define _U 0x01  // upper case
#define _L 0x02  // lower case
#define _D 0x04  // decimal digit
#define _C 0x08  // control
#define _P 0x10  // punctuation
#define _S 0x20  // white space
#define _X 0x40  // hexadecimal digit besides the decimal ones
#define _SP 0x80 // hard space

extern "C" const unsigned char _ctype[256];

inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }
inline int isalnum(int c) { return (__ismask(c) & (_U | _L | _D)) != 0; }
inline int isalpha(int c) { return (__ismask(c) & (_U | _L)) != 0; }
inline int iscntrl(int c) { return (__ismask(c) & _C) != 0; }
inline int isdigit(int c) { return (unsigned)(c - '0') < 10; }
inline int isgraph(int c) { return (__ismask(c) & (_P | _U | _L | _D)) != 0; }
inline int islower(int c) { return (__ismask(c) & _L) != 0; }
inline int isprint(int c) { return (__ismask(c) & (_P | _U | _L | _D | _SP)) != 0; }
inline int ispunct(int c) { return (__ismask(c) & _P) != 0; }
inline int isspace(int c) { return (__ismask(c) & _S) != 0; }
inline int isupper(int c) { return (__ismask(c) & _U) != 0; }
inline int isxdigit(int c) { return (__ismask(c) & (_D | _X)) != 0; }
inline int isascii(int c) { return (unsigned char)c <= 0x7f; }
inline int toascii(int c) { return (unsigned char)c & 0x7f; }

inline unsigned char __tolower(unsigned char c) { return isupper(c) ? c + ('a' - 'A') : c; }
inline unsigned char __toupper(unsigned char c) { return islower(c) ? c - ('a' - 'A') : c; }
inline int tolower(int c) { return __tolower((unsigned char)c); }
inline int toupper(int c) { return __toupper((unsigned char)c); }

// Forces the case bit on: maps 'A'-'Z' onto 'a'-'z' and leaves digits alone.
inline char _tolower(const char c) { return c | 0x20; }
inline int isodigit(const char c) { return c >= '0' && c <= '7'; }
