// Text forms of network addresses.
#pragma once
#include <morvu/types.h>

// "xx:xx:xx:xx:xx:xx" (either case); characters after the 17th are
// ignored. mac is untouched when the text does not parse.
bool mac_pton(const char *s, u8 *mac);
