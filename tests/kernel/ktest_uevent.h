// A uevent listener for kernel tests: a netlink socket of the uevent
// protocol in the initial namespace that joined group 1, read without
// waiting, as a user-space device manager would hear the events. Large
// and without a destructor: give it static storage and close it.
#pragma once
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/uio.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/socket.h>

namespace ktest {

class uevent_listener {
public:
    // Opens the socket, joined to group 1 unless it only sends; false when
    // that fails.
    bool open(bool listen = true)
    {
        if (sock_create_kern(&init_net, AF_NETLINK, 3, NETLINK_KOBJECT_UEVENT, &so_)) {
            so_ = nullptr;
            return false;
        }
        sockaddr_netlink a = {AF_NETLINK, 0, 0, listen ? 1u : 0u};
        if (kernel_bind(so_, &a, sizeof a)) {
            close();
            return false;
        }
        last_len_ = 0;
        return true;
    }
    void close()
    {
        if (so_)
            sock_release(so_);
        so_ = nullptr;
    }

    bool ok() const { return so_ != nullptr; }
    socket *sock() const { return so_; }

    // The next queued message into buf: its length, 0 when none is queued.
    int next(char *buf, size_t size, sockaddr_netlink *from = nullptr)
    {
        if (!so_)
            return 0;
        sockaddr_netlink src = {};
        kvec v = {buf, size};
        msg_header m{};
        m.msg_name = &src;
        m.msg_namelen = sizeof src;
        int n = kernel_recvmsg(so_, &m, &v, 1, size, MSG_DONTWAIT_FLAG);
        if (from)
            *from = src;
        return n > 0 ? n : 0;
    }

    // Messages queued now, read and counted; the newest stays readable
    // (a read that finds nothing leaves the buffer alone).
    unsigned int drain()
    {
        unsigned int n = 0;
        for (int len; (len = next(last_, sizeof last_)) > 0; n++)
            last_len_ = len;
        return n;
    }

    const char *last() const { return last_; }
    int last_len() const { return last_len_; }
    // Whether the message last drained holds key as one of its strings.
    bool last_has(const char *key) const { return has(last_, last_len_, key); }

    static bool has(const char *msg, int len, const char *key)
    {
        const size_t want = strlen(key);
        for (int off = 0; off < len;) {
            const size_t l = strnlen(msg + off, (size_t)(len - off));
            if (l == want && !memcmp(msg + off, key, l))
                return true;
            off += (int)l + 1;
        }
        return false;
    }

private:
    socket *so_ = nullptr;
    char last_[2304] = {}; // the largest event and its header
    int last_len_ = 0;
};

} // namespace ktest
