// A relay client for the test image: its channel files live in debugfs
// and it writes items the way a producer would.
#pragma once
#include <morvu/relay.h>

struct dentry;
// A channel with files under the debugfs directory "ktrelay" (base name
// given) or without files until a late set-up (base name null).
relay_channel *relay_client_open(const char *base, size_t subbuf_size, size_t n_subbufs);
dentry *relay_client_dir();
// Writes one item into the current sub-buffer, switching when it does not
// fit: false when the channel refused it.
bool relay_client_write(relay_channel *chan, const void *data, size_t len);
