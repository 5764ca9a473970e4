// The test image's relay client: debugfs files for the buffers and a plain
// producer. Nothing else in the kernel opens a channel.
#include "relay_client.h"
#include <morvu/debugfs.h>
#include <morvu/err.h>
#include <morvu/string.h>

namespace {
dentry *client_create_file(const char *name, dentry *parent, u16 mode, relay_buffer *buf, int *)
{
    // Asked without a name only for the global flag: any record will do.
    if (!name)
        return relay_client_dir();
    return debugfs_create_file_unsafe(name, mode, parent, buf, &relay_file_operations);
}

int client_remove_file(dentry *d)
{
    debugfs_remove(d);
    return 0;
}

constexpr relay_callbacks client_callbacks = {nullptr, nullptr, nullptr, client_create_file, client_remove_file};
} // namespace

dentry *relay_client_dir()
{
    static dentry *dir = nullptr;
    if (!dir) {
        dentry *d = debugfs_create_dir("ktrelay", nullptr);
        if (!IS_ERR(d))
            dir = d;
    }
    return dir;
}

relay_channel *relay_client_open(const char *base, size_t subbuf_size, size_t n_subbufs)
{
    return relay_open(base, relay_client_dir(), subbuf_size, n_subbufs, &client_callbacks, nullptr);
}

bool relay_client_write(relay_channel *chan, const void *data, size_t len)
{
    relay_buffer *buf = chan->buf[0];
    if (buf->offset + len > chan->subbuf_size && !relay_switch_subbuf(buf, len))
        return false;
    memcpy(static_cast<char *>(buf->data) + buf->offset, data, len);
    buf->offset += len;
    return true;
}
