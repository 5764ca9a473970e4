// MAC-address text.
#include <morvu/net_utils.h>
#include <morvu/hex.h>
#include <morvu/string.h>

// Checks the first 17 characters as six colon-separated pairs of hex digits before writing mac, so
// a refused text leaves it untouched; anything after them is ignored.
bool mac_pton(const char *s, u8 *mac)
{
    if (strlen(s) < 17)
        return false;
    for (int i = 0; i < 6; i++) {
        if (hex_to_bin((unsigned char)s[3 * i]) < 0 || hex_to_bin((unsigned char)s[3 * i + 1]) < 0)
            return false;
        if (i != 5 && s[3 * i + 2] != ':')
            return false;
    }
    for (int i = 0; i < 6; i++)
        mac[i] = (u8)((hex_to_bin((unsigned char)s[3 * i]) << 4) | hex_to_bin((unsigned char)s[3 * i + 1]));
    return true;
}
