// Stand-in for the in-memory index check, which is not built yet: it
// passes whatever the switch says.
#include "ubifs.h"

int ubifs_check_tnc(ubifs_fs_info *, int) { return 0; }
