// The default queueing discipline as the net.core setting sees it.
#pragma once
#include <morvu/types.h>

// Copies the default kind's name, truncated and always terminated.
void qdisc_default_get(char *buf, size_t len);
// 0, or an error when no kind of that name can be found.
[[nodiscard]] int qdisc_default_set(const char *name);
