// The zero page's frame number for the block library's zero-page writes:
// alone in its file, so a target that builds the fault code takes that one.
#include <morvu/mm_fault.h>

constinit unsigned long zero_pfn;
