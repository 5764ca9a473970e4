// Hexadecimal digits and bytes.
#pragma once
#include <morvu/types.h>

// The value of one hexadecimal digit (either case), or -1.
int hex_to_bin(unsigned char ch);
