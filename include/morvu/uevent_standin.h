// Uevent delivery until netlink exists: each broadcast message is recorded
// in place of the socket list, the newest 64 kept, for tests.
#pragma once
#include <morvu/types.h>

#define UEVENT_STANDIN_KEEP 64

// Takes a copy of the wire message; 0 or -ENOMEM.
[[nodiscard]] int uevent_standin_broadcast(const char *msg, size_t len);
// Messages recorded so far, all time.
unsigned long uevent_standin_total();
// The n-th newest recorded message (0 = newest) and its length, or null.
const char *uevent_standin_message(unsigned int n, size_t *len);
