// Hexadecimal conversion.
#include <morvu/hex.h>

int hex_to_bin(unsigned char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    // Setting bit 0x20 folds upper case onto lower: 'F' (0x46) becomes 'f' (0x66).
    unsigned char lc = ch | 0x20;
    if (lc >= 'a' && lc <= 'f')
        return lc - 'a' + 10;
    return -1;
}
