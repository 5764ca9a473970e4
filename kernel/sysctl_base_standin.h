// Variables behind base-table entries whose owners come later.
#pragma once

extern int block_dump;
extern const unsigned long ulong_zero_limit, ulong_one_limit, ulong_dirty_bytes_min;
