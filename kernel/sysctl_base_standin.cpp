// Variables behind base-table entries whose owners come later; each block
// goes when its owner exists.
#include "sysctl_internal.h"
#include <morvu/jump_label.h>
#include "sysctl_base_standin.h"

// Unsigned-long limits of the entries above.
constinit const unsigned long ulong_zero_limit = 0;
constinit const unsigned long ulong_one_limit = 1;
constinit const unsigned long ulong_dirty_bytes_min = 2 * 4096;
