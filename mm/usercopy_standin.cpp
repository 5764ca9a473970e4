// Stand-in for the hardened user-copy check: every range passes.
#include <morvu/types.h>

void __check_object_size(const void *, unsigned long, bool) {}
