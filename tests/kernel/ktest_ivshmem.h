// The ivshmem device's shared memory (BAR 2 of 1af4:1110 on the root bus),
// mapped for a test flash whose contents must survive a restart of the
// emulator: the device's memory is a host file.
#pragma once
#include <morvu/types.h>

void *ktest_ivshmem_window(u64 *size);
