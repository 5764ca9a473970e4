// Stand-in for the descriptor table's light lookup until open files land:
// no descriptor is open.
#include <morvu/fs_internal.h>

unsigned long fdget_raw_light(int) { return 0; }
