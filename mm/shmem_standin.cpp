// The shared-memory file system before it exists: no mapping is one of its.
#include <morvu/pagemap.h>

bool mapping_is_shmem(const address_space *) { return false; }
