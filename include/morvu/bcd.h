// Binary-coded decimal of the real-time clock registers.
#pragma once
#include <morvu/types.h>

unsigned int _bcd2bin(u8 val);
u8 _bin2bcd(unsigned int val); // val 0..99
