// Stand-in for the early debug console start: no early back-end.
#include <asm/setup.h>

extern "C" void udbg_early_init() {}
