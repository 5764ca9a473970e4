// Wireless Extensions: the request path of socket ioctls 0x8B00-0x8BFF,
// driven by a fixed descriptor per request, events sent inside link
// messages, the spy helpers, event-stream builders and /proc/net/wireless.
// No device of this system registers handlers; drivers attach here.
#include <net/wext.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <morvu/netdevice.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/workqueue.h>
#include <morvu/bug.h>

namespace {

// Carries wireless requests from a socket ioctl to a driver's handler, and wireless events from
// drivers to listeners of link messages. The entry point copies the request in, finds the device
// under the rtnl lock and passes a handler to the standard or private path, which moves any user
// buffer through a zeroed kernel copy. Descriptor tables, indexed by command number, give buffer
// sizes and limits to both the standard path and the event builder. Events are built without
// sleeping, put on a queue per namespace and sent later by a work item or a device notifier. The
// spy state, scan stream builders and proc file work on data the driver owns.
enum : u8 {
    IW_HEADER_TYPE_NULL = 0,
    IW_HEADER_TYPE_CHAR = 2,
    IW_HEADER_TYPE_UINT = 4,
    IW_HEADER_TYPE_FREQ = 5,
    IW_HEADER_TYPE_ADDR = 6,
    IW_HEADER_TYPE_POINT = 8,
    IW_HEADER_TYPE_PARAM = 9,
    IW_HEADER_TYPE_QUAL = 10,
};
// Marks a set request whose success is announced as an event.
constexpr u32 IW_DESCR_FLAG_EVENT = 0x2;
// Announces the change but withholds the payload, so that the event carries only the length and
// flags.
constexpr u32 IW_DESCR_FLAG_RESTRICT = 0x4;
// Lets a get use a buffer larger than max_tokens when the caller asks for one. Sets stay bound by
// max_tokens.
constexpr u32 IW_DESCR_FLAG_NOMAX = 0x8;

// Describes the argument of one command. For the pointer kind, user lengths count tokens, so bytes
// are length times token_size; the other kinds travel inside the request itself and leave the size
// fields zero.
struct wext_request_descriptor {
    u8 header_type;
    u8 reserved;
    u16 token_size;
    u16 min_tokens;
    u16 max_tokens;
    u32 flags;
};

constexpr wext_request_descriptor d_none = {IW_HEADER_TYPE_NULL, 0, 0, 0, 0, 0};
constexpr wext_request_descriptor d_char = {IW_HEADER_TYPE_CHAR, 0, 0, 0, 0, 0};
constexpr wext_request_descriptor d_u32 = {IW_HEADER_TYPE_UINT, 0, 0, 0, 0, 0};
constexpr wext_request_descriptor d_freq = {IW_HEADER_TYPE_FREQ, 0, 0, 0, 0, 0};
constexpr wext_request_descriptor d_addr = {IW_HEADER_TYPE_ADDR, 0, 0, 0, 0, 0};
constexpr wext_request_descriptor d_param = {IW_HEADER_TYPE_PARAM, 0, 0, 0, 0, 0};
constexpr wext_request_descriptor d_qual = {IW_HEADER_TYPE_QUAL, 0, 0, 0, 0, 0};
// Takes the descriptor by value, so the shared constant it starts from keeps its flags.
constexpr wext_request_descriptor ev(wext_request_descriptor d)
{
    d.flags |= IW_DESCR_FLAG_EVENT;
    return d;
}
constexpr wext_request_descriptor ptr(u16 size, u16 min, u16 max, u32 flags = 0)
{
    return {IW_HEADER_TYPE_POINT, 0, size, min, max, flags};
}

// Indexed by cmd - SIOCIWFIRST, so a row's position is its meaning: 0x8b1a is row 26. Unused
// numbers still need a d_none row, because leaving one out would shift every later command onto
// the wrong descriptor.
constexpr wext_request_descriptor standard_ioctl[] = {
    d_none,                          // 0x8b00 commit
    d_char,                          // 0x8b01 name
    ev(d_param),                     // 0x8b02
    d_param,                         // 0x8b03
    ev(d_freq),                      // 0x8b04
    d_freq,                          // 0x8b05
    ev(d_u32),                       // 0x8b06
    d_u32,                           // 0x8b07
    d_param, d_param,                // 0x8b08, 0x8b09
    d_none,                          // 0x8b0a
    ptr(1, 0, 568),                  // 0x8b0b range
    d_none,                          // 0x8b0c
    ptr(24, 0, 16, IW_DESCR_FLAG_NOMAX), // 0x8b0d private descriptors
    d_none,                          // 0x8b0e
    ptr(1, 0, 32),                   // 0x8b0f statistics
    ptr(16, 0, 8),                   // 0x8b10 set spy
    ptr(20, 0, 8),                   // 0x8b11 get spy
    ptr(28, 1, 1), ptr(28, 1, 1),    // 0x8b12, 0x8b13 threshold spy
    d_addr, d_addr,                  // 0x8b14, 0x8b15
    ptr(1, 20, 20),                  // 0x8b16
    ptr(20, 0, 64, IW_DESCR_FLAG_NOMAX), // 0x8b17
    ptr(1, 0, 316),                  // 0x8b18
    ptr(1, 0, 4096, IW_DESCR_FLAG_NOMAX), // 0x8b19 scan
    ptr(1, 0, 32, IW_DESCR_FLAG_EVENT), // 0x8b1a essid
    ptr(1, 0, 32), ptr(1, 0, 32), ptr(1, 0, 32), // 0x8b1b-0x8b1d
    d_none, d_none,                  // 0x8b1e, 0x8b1f
    d_param, d_param, d_param, d_param, d_param, // 0x8b20-0x8b24
    d_param, d_param, d_param, d_param, d_param, // 0x8b25-0x8b29
    ptr(1, 0, 64, IW_DESCR_FLAG_EVENT | IW_DESCR_FLAG_RESTRICT), // 0x8b2a
    ptr(1, 0, 64, IW_DESCR_FLAG_RESTRICT), // 0x8b2b
    d_param, d_param,                // 0x8b2c, 0x8b2d
    d_none, d_none,                  // 0x8b2e, 0x8b2f
    ptr(1, 0, 1024), ptr(1, 0, 1024), // 0x8b30, 0x8b31
    d_param, d_param,                // 0x8b32, 0x8b33
    ptr(1, 40, 104), ptr(1, 40, 104), // 0x8b34, 0x8b35
    ptr(1, 36, 36),                  // 0x8b36
};
// Rows 0 to 54 cover 0x8b00 to 0x8b36. This catches a lost or added row, but not two rows in the
// wrong order.
static_assert(sizeof(standard_ioctl) / sizeof(standard_ioctl[0]) == 55);

// Indexed by cmd - IWEVFIRST. These numbers exist only as events, so wireless_send_event is the
// sole reader.
constexpr wext_request_descriptor standard_event[] = {
    d_addr,           // 0x8c00
    d_qual,           // 0x8c01
    ptr(1, 0, 256),   // 0x8c02 custom
    d_addr, d_addr,   // 0x8c03, 0x8c04
    ptr(1, 0, 1024),  // 0x8c05
    ptr(1, 0, 28),    // 0x8c06
    ptr(1, 0, 1024), ptr(1, 0, 1024), // 0x8c07, 0x8c08
    ptr(1, 0, 24),    // 0x8c09
};
static_assert(sizeof(standard_event) / sizeof(standard_event[0]) == 10);

// Event size per argument kind, its 4-byte lead included.
constexpr int event_type_size[] = {4, 0, 20, 0, 8, 12, 20, 0, 8, 12, 8};
// Bytes per element of a private argument, indexed by the type bits of set_args or get_args
// shifted down by 12. Types of size 0 make the whole argument size 0, which sends the request down
// the inline path.
constexpr int priv_type_size[] = {0, 1, 1, 0, 4, 8, 16, 0};

// Even numbers change state and odd ones read it: 0x8b1a sets, 0x8b1b gets. The permission check,
// the direction of copying and the sending of events all rest on this, for private commands too.
bool wext_is_set(unsigned int cmd) { return !(cmd & 1); }

const wext_handler_table *wext_handlers(const net_device *dev)
{
    return static_cast<const wext_handler_table *>(dev->wireless_handlers);
}

// Returns null when the device has no table, the table is too short or its slot is empty. The
// index is unsigned, so a command below the start of its range wraps to a huge value and fails the
// same bounds test.
wext_handler wext_get_handler(net_device *dev, unsigned int cmd)
{
    const wext_handler_table *h = wext_handlers(dev);
    if (!h)
        return nullptr;
    if (cmd < SIOCIWFIRSTPRIV) {
        const unsigned int idx = cmd - SIOCIWFIRST;
        return idx < h->num_standard ? h->standard[idx] : nullptr;
    }
    const unsigned int idx = cmd - SIOCIWFIRSTPRIV;
    return idx < h->num_private ? h->private_[idx] : nullptr;
}

// Runs the driver's commit handler, slot 0, after a handler answered -EIWCOMMIT. When the device
// is down or has no such handler the result is 0, so the caller's set counts as a success.
int wext_commit(net_device *dev)
{
    const wext_handler_table *h = wext_handlers(dev);
    if (netif_running(dev) && h && h->num_standard && h->standard[0])
        return h->standard[0](dev, nullptr, nullptr, nullptr);
    return 0;
}

int wext_get_stats_request(net_device *dev, wext_request_info *, wext_argument *arg, char *extra)
{
    const wext_handler_table *h = wext_handlers(dev);
    wext_statistics *stats = h && h->get_wireless_stats ? h->get_wireless_stats(dev) : nullptr;
    if (!stats)
        return -EOPNOTSUPP;
    // The copy comes before the flag clearing below, so the caller still sees which values were
    // fresh.
    memcpy(extra, stats, sizeof(*stats));
    arg->data.length = sizeof(*stats);
    // Nonzero flags ask for the three low "updated" bits to be reset in the driver's own record.
    // The next reader then sees only what changed since.
    if (arg->data.flags)
        stats->qual.updated &= (u8)~0x7;
    return 0;
}

// Needs a device with a handler table; wext_ioctl_entry tests for one before choosing this
// function.
int wext_get_private_request(net_device *dev, wext_request_info *, wext_argument *arg, char *extra)
{
    const wext_handler_table *h = wext_handlers(dev);
    if (!h->num_private_args)
        return -EOPNOTSUPP;
    // This test also bounds the copy below. The buffer holds at least 16 entries and grows with
    // the caller's length beyond that: a length of 20 gives 20 * 24 = 480 bytes, so a table that
    // passes the test fits.
    if (arg->data.length < h->num_private_args) {
        arg->data.length = h->num_private_args;
        return -E2BIG;
    }
    arg->data.length = h->num_private_args;
    memcpy(extra, h->private_args, sizeof(wext_private_arg) * h->num_private_args);
    return 0;
}

// Runs one standard command. Inline arguments go to the handler as they are; pointer arguments are
// checked against the descriptor, copied into a kernel buffer, handled and copied back for gets.
// Successful sets may also raise an event. The caller holds the rtnl lock.
int wext_standard_request(net_device *dev, wext_request *req, unsigned int cmd, wext_request_info *info,
                          wext_handler handler)
{
    const unsigned int idx = cmd - SIOCIWFIRST;
    if (idx >= sizeof(standard_ioctl) / sizeof(standard_ioctl[0]))
        return -EOPNOTSUPP;
    const wext_request_descriptor *d = &standard_ioctl[idx];
    wext_argument *arg = &req->u;
    int ret;
    // The value sits in the request's union, already copied in, so the handler gets no extra
    // buffer. wext_ioctl_entry copies the union back for gets.
    if (d->header_type != IW_HEADER_TYPE_POINT) {
        ret = handler(dev, info, arg, nullptr);
        if (wext_is_set(cmd) && (d->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EIWCOMMIT))
            wireless_send_event(dev, cmd, arg, nullptr);
    } else {
        wext_point *iwp = &arg->data;
        size_t extra_size = (size_t)d->max_tokens * d->token_size;
        int essid_compat = 0;
        // For 0x8b1a to 0x8b1d, callers may count a terminating zero in the length. A length of 33
        // can only mean that; for shorter sets the last byte has to be read. The flag is taken off
        // the length for the checks and the handler, then added back.
        if (cmd >= SIOCSIWESSID && cmd <= SIOCGIWNICKN) {
            if (iwp->length == d->max_tokens + 1)
                essid_compat = 1;
            else if (wext_is_set(cmd) && iwp->length != 0) {
                char essid[32];
                // Bounds the copy into the stack array. A length of 33 took the branch above, so
                // this turns away 34 and more.
                if ((size_t)iwp->length * d->token_size > sizeof essid)
                    return -EFAULT;
                // As reading through it would.
                if (!iwp->pointer)
                    return -EFAULT;
                if (_copy_from_user(essid, iwp->pointer, (size_t)iwp->length * d->token_size))
                    return -EFAULT;
                if (essid[iwp->length - 1] == '\0')
                    essid_compat = 1;
            }
        }
        iwp->length = (u16)(iwp->length - essid_compat);
        if (wext_is_set(cmd)) {
            // A null pointer is accepted only with length 0, and even then min_tokens must allow
            // it: a set of 0x8b34 with length 0 fails with -EINVAL because its minimum is 40.
            if (!iwp->pointer && iwp->length)
                ret = -EFAULT;
            else if (iwp->length > d->max_tokens)
                ret = -E2BIG;
            else if (iwp->length < d->min_tokens)
                ret = -EINVAL;
            else
                ret = 0;
        } else {
            // A get always needs a destination. The buffer is sized from max_tokens whatever
            // length the caller gave, unless NOMAX allows a longer one: a scan asking for 8192
            // bytes gets 8192, one asking for 100 still gets 4096.
            ret = iwp->pointer ? 0 : -EFAULT;
            if (!ret && (d->flags & IW_DESCR_FLAG_NOMAX) && iwp->length > d->max_tokens)
                extra_size = (size_t)iwp->length * d->token_size;
        }
        if (ret) {
            iwp->length = (u16)(iwp->length + essid_compat);
            return ret;
        }
        // Remembers the caller's room before the handler overwrites the length with the size of
        // its result.
        const u16 user_length = iwp->length;
        // The older convention counts a terminating zero beyond the longest
        // text: room for it, so the copy back never reads past the buffer.
        extra_size += (size_t)essid_compat * d->token_size;
        // Zeroed, so bytes the handler reports but didn't write reach the user as zeros rather
        // than old kernel memory.
        char *extra = static_cast<char *>(kzalloc(extra_size ? extra_size : 1, GFP_KERNEL));
        if (!extra) {
            iwp->length = (u16)(iwp->length + essid_compat);
            return -ENOMEM;
        }
        if (wext_is_set(cmd) && iwp->length) {
            if (_copy_from_user(extra, iwp->pointer, (size_t)iwp->length * d->token_size)) {
                ret = -EFAULT;
                goto out;
            }
            // The key length is the 16-bit value at offset 38, inside the 40 bytes that min_tokens
            // guarantees. It must fit in what was copied: a total length of 56 allows a key of at
            // most 16 bytes. Handlers can then read the key without passing the end of the buffer.
            if (cmd == SIOCSIWENCODEEXT) {
                u16 key_len;
                memcpy(&key_len, extra + 38, 2);
                if ((size_t)iwp->length < 40u + key_len) {
                    ret = -EFAULT;
                    goto out;
                }
            }
        }
        // Fixed-size gets show the handler the buffer's full capacity instead of the caller's
        // length; the caller's room is checked afterwards. NOMAX gets keep the caller's length,
        // which the handler has to respect.
        if (!wext_is_set(cmd) && !(d->flags & IW_DESCR_FLAG_NOMAX))
            iwp->length = d->max_tokens;
        ret = handler(dev, info, arg, extra);
        iwp->length = (u16)(iwp->length + essid_compat);
        if (!wext_is_set(cmd) && ret == 0) {
            // Both sides include the extra zero. With a caller length of 33, user_length is 32; a
            // 5-byte name becomes 6 and is copied with its zero. A result larger than the caller's
            // room is refused whole, never cut short.
            if (iwp->length > user_length + essid_compat)
                ret = -E2BIG;
            else if (_copy_to_user(iwp->pointer, extra, (size_t)iwp->length * d->token_size))
                ret = -EFAULT;
        }
        // A set that still awaits its commit is announced here, before the commit runs, and its
        // event is not withdrawn if the commit then fails.
        if (wext_is_set(cmd) && (ret == 0 || ret == -EIWCOMMIT) && (d->flags & IW_DESCR_FLAG_EVENT))
            wireless_send_event(dev, cmd, arg, (d->flags & IW_DESCR_FLAG_RESTRICT) ? nullptr : extra);
    out:
        kfree(extra);
    }
    // The commit's result replaces the marker, so -EIWCOMMIT itself does not go back to the user
    // from here.
    if (ret == -EIWCOMMIT)
        ret = wext_commit(dev);
    return ret;
}

// Runs one private command. The driver's own argument table, not a fixed descriptor, decides
// whether the data lies inside the request or behind a pointer. The handler was found in the same
// table, so the table cannot be null here.
int wext_private_ioctl_call(net_device *dev, wext_request *req, unsigned int cmd, wext_request_info *info,
                            wext_handler handler)
{
    const wext_handler_table *h = wext_handlers(dev);
    const wext_private_arg *descr = nullptr;
    // The first matching entry wins. A command without one keeps extra_size at 0, and its handler
    // works directly on the request's union.
    for (unsigned int i = 0; i < h->num_private_args; i++)
        if (h->private_args[i].cmd == cmd) {
            descr = &h->private_args[i];
            break;
        }
    int extra_size = 0;
    bool fixed = false;
    u16 count = 0;
    if (descr) {
        const u16 args = wext_is_set(cmd) ? descr->set_args : descr->get_args;
        int offset = 0;
        if (wext_is_set(cmd) && !descr->name[0])
            offset = 4; // a sub-request number
        count = args & IW_PRIV_SIZE_MASK;
        extra_size = priv_type_size[(args & IW_PRIV_TYPE_MASK) >> 12] * count;
        fixed = args & IW_PRIV_SIZE_FIXED;
        // Small fixed arguments fit in the union's 16 bytes, less 4 when a sub-request number
        // comes first. Three 4-byte values with that number make 12 + 4 = 16 and stay inline; four
        // make 20 and need a pointer. Arguments of variable size use the pointer whatever their
        // maximum.
        if (fixed && extra_size + offset <= 16)
            extra_size = 0;
    }
    wext_argument *arg = &req->u;
    int ret;
    if (!extra_size) {
        // The handler's extra pointer aims at the union itself, so inline results land straight in
        // the request.
        ret = handler(dev, info, arg, reinterpret_cast<char *>(arg));
    } else {
        wext_point *iwp = &arg->data;
        if (wext_is_set(cmd)) {
            if (!iwp->pointer && iwp->length)
                return -EFAULT;
            // The declared count bounds the length, so the handler never sees more elements than
            // the buffer was sized for.
            if (iwp->length > count)
                return -E2BIG;
        } else if (!iwp->pointer) {
            return -EFAULT;
        }
        char *extra = static_cast<char *>(kzalloc((size_t)extra_size, GFP_KERNEL));
        if (!extra)
            return -ENOMEM;
        // Any nonzero length copies the full declared size, so the user's memory must be readable
        // over all of it, not just over the elements counted.
        if (wext_is_set(cmd) && iwp->length && _copy_from_user(extra, iwp->pointer, (size_t)extra_size)) {
            kfree(extra);
            return -EFAULT;
        }
        ret = handler(dev, info, arg, extra);
        if (!ret && !wext_is_set(cmd)) {
            size_t n = (size_t)extra_size;
            // A fixed result is copied out whole. A variable one follows the length the handler
            // left, capped at the declared count: with 64 one-byte elements declared, a length of
            // 10 copies 10 bytes and a length of 100 copies 64. There is a descriptor here, since
            // without one extra_size would be 0.
            if (!fixed) {
                const u16 get = descr->get_args;
                const u16 len = iwp->length < (get & IW_PRIV_SIZE_MASK) ? iwp->length : (u16)(get & IW_PRIV_SIZE_MASK);
                n = (size_t)len * priv_type_size[(get & IW_PRIV_TYPE_MASK) >> 12];
            }
            if (_copy_to_user(iwp->pointer, extra, n))
                ret = -EFAULT;
        }
        kfree(extra);
    }
    if (ret == -EIWCOMMIT)
        ret = wext_commit(dev);
    return ret;
}

constexpr int CAP_NET_ADMIN_CAP = 12;
} // namespace

// Entry for the whole ioctl range. It works on a kernel copy of the request, so later changes by
// the user cannot alter what was checked, and returns 0 or more on success or a negative error.
int wext_ioctl_entry(net_namespace *net, unsigned int cmd, unsigned long uarg)
{
    void __user *argp = reinterpret_cast<void __user *>(uarg);
    wext_request req;
    if (_copy_from_user(&req, argp, sizeof req))
        return -EFAULT;
    // The name comes from the user and may lack a terminator; the lookups below need one.
    req.ifr_name[sizeof req.ifr_name - 1] = 0;
    wext_request_info info = {(u16)cmd, 0};
    // Changes, and the gets that reveal keys, are for administrators: the
    // check comes before the name is looked up.
    if ((wext_is_set(cmd) || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) &&
        !ns_capable(&init_user_ns, CAP_NET_ADMIN_CAP))
        return -EPERM;
    dev_load(net, req.ifr_name);
    // Held from the lookup until the handler returns. The lookup takes no reference, so this lock
    // is what keeps the device from being unregistered while in use.
    rtnl_lock();
    int ret;
    net_device *dev = __dev_get_by_name(net, req.ifr_name);
    if (!dev) {
        ret = -ENODEV;
    } else if (cmd == SIOCGIWSTATS) {
        // Statistics and the private table are answered before the presence test, so they still
        // work while the hardware is detached. A device without a handler table gets -EOPNOTSUPP
        // for statistics from the function itself.
        ret = wext_standard_request(dev, &req, cmd, &info, wext_get_stats_request);
    } else if (cmd == SIOCGIWPRIV && wext_handlers(dev)) {
        ret = wext_standard_request(dev, &req, cmd, &info, wext_get_private_request);
    } else if (!netif_device_present(dev)) {
        ret = -ENODEV;
    } else {
        wext_handler handler = wext_get_handler(dev, cmd);
        if (!handler)
            ret = -EOPNOTSUPP;
        else if (cmd < SIOCIWFIRSTPRIV)
            ret = wext_standard_request(dev, &req, cmd, &info, handler);
        else
            ret = wext_private_ioctl_call(dev, &req, cmd, &info, handler);
    }
    rtnl_unlock();
    // Only successful gets write the request back. Sets and failures leave the user's copy
    // untouched, including any length changed on the way.
    if (ret >= 0 && !wext_is_set(cmd) && _copy_to_user(argp, &req, sizeof req))
        return -EFAULT;
    return ret;
}

// ---------------------------------------------------------------------------
// Events: built into link messages now, sent from process context later.

namespace {
// Events of one namespace waiting to be sent. The pernet registration allocates one for each
// namespace, using the size given in wext_pernet_ops.
struct wext_queue {
    skb_queue q;
};
// Filled in by registration. Zero means not registered yet, which wext_net_queue reports as having
// no queue.
unsigned int wext_pernet_id;

skb_queue *wext_net_queue(net_namespace *net)
{
    if (!wext_pernet_id || !net->gen)
        return nullptr;
    auto *p = static_cast<wext_queue *>(net_generic(net, wext_pernet_id));
    return p ? &p->q : nullptr;
}

// Set up at start-up, before any device can send.
work_item wext_event_work;
} // namespace

// Sends everything queued, namespace by namespace. It may sleep, so it belongs in process context.
// The work item and the notifier may both run it at once: each dequeue removes a message under the
// queue's lock, so none is sent twice.
void wireless_nlevent_flush()
{
    down_read(&net_rwsem);
    net_namespace *net;
    list_for_each_entry(net, &net_namespace_list, list) {
        skb_queue *q = wext_net_queue(net);
        if (!q)
            continue;
        while (skbuff *skb = skb_dequeue(q))
            rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
    }
    up_read(&net_rwsem);
}

namespace {
void wext_event_flush_work(work_item *) { wireless_nlevent_flush(); }
} // namespace

// Builds a link message holding one wireless event and queues it. It allocates with GFP_ATOMIC and
// leaves sending to the work item, so it can be called where sleeping is not allowed. Events are
// best effort: when memory, room or the queue is lacking, the event is dropped and the caller is
// not told.
void wireless_send_event(net_device *dev, unsigned int cmd, wext_argument *arg, const char *extra)
{
    // Scan results are announced without their data; listeners fetch them with the get request.
    if (cmd == SIOCGIWSCAN && extra) {
        WARN_ON(true);
        extra = nullptr;
    }
    const wext_request_descriptor *d = nullptr;
    if (cmd <= SIOCIWLAST) {
        // The unsigned subtraction turns a command below the range into a large index, which fails
        // the test. Private commands also lie past the table's end and so have no descriptor and
        // cannot be sent as events.
        if (cmd - SIOCIWFIRST < sizeof(standard_ioctl) / sizeof(standard_ioctl[0]))
            d = &standard_ioctl[cmd - SIOCIWFIRST];
    } else if (cmd - IWEVFIRST < sizeof(standard_event) / sizeof(standard_event[0])) {
        d = &standard_event[cmd - IWEVFIRST];
    }
    if (!d) {
        netdev_err(dev, "(WE) : Invalid/Unknown Wireless Event (0x%04X)\n", cmd);
        return;
    }
    int extra_len = 0;
    if (d->header_type == IW_HEADER_TYPE_POINT) {
        if (arg->data.length > d->max_tokens) {
            netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", cmd, arg->data.length);
            return;
        }
        if (arg->data.length < d->min_tokens) {
            netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", cmd, arg->data.length);
            return;
        }
        // Without extra the length still appears in the event, but no payload follows it. This is
        // how restricted events withhold their data.
        if (extra)
            extra_len = arg->data.length * d->token_size;
    }
    const int hdr_len = event_type_size[d->header_type];
    // A 5-byte name gives 8 + 5 = 13 bytes, an address 4 + 16 = 20.
    const int event_len = hdr_len + extra_len;
    skbuff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_ATOMIC);
    if (!skb)
        return;
    nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(ifinfomsg), 0);
    if (!nlh) {
        kfree_skb(skb);
        return;
    }
    auto *r = static_cast<ifinfomsg *>(nlmsg_data(nlh));
    *r = {0, 0, dev->type, dev->ifindex, dev_get_flags(dev), 0};
    if (nla_put(skb, IFLA_IFNAME, (int)strlen(dev->name) + 1, dev->name)) {
        WARN_ON(true);
        kfree_skb(skb);
        return;
    }
    netlink_attribute *a = nla_reserve(skb, IFLA_WIRELESS, event_len);
    if (!a) {
        kfree_skb(skb);
        return;
    }
    u8 *event = static_cast<u8 *>(nla_data(a));
    memset(event, 0, (size_t)hdr_len);
    // The event opens with its total length and its command, 16 bits each. The length covers this
    // lead as well, so a reader can step from one event to the next.
    const u16 len16 = (u16)event_len, cmd16 = (u16)cmd;
    memcpy(event, &len16, 2);
    memcpy(event + 2, &cmd16, 2);
    if (d->header_type == IW_HEADER_TYPE_POINT) {
        // Token length and flags, without the user pointer.
        memcpy(event + 4, &arg->data.length, 2);
        memcpy(event + 6, &arg->data.flags, 2);
    } else {
        // Inline kinds copy just their own part of the union, such as 16 bytes for an address or 4
        // for a quality record.
        memcpy(event + 4, arg, (size_t)(hdr_len - 4));
    }
    if (extra_len)
        memcpy(event + hdr_len, extra, (size_t)extra_len);
    nlmsg_end(skb, nlh);
    skb_queue *q = wext_net_queue(dev_net(dev));
    if (!q) {
        kfree_skb(skb);
        return;
    }
    // Queue first, then schedule: work that starts at once must find the message.
    skb_queue_tail(q, skb);
    queue_work(system_wq, &wext_event_work);
}

// ---------------------------------------------------------------------------
// Spy: signal quality of chosen peers, kept in the driver's data.

namespace {
// Null when the driver supplied no wireless data or no spy state; the spy handlers then answer
// -EOPNOTSUPP and updates are ignored.
wext_spy_state *wext_spy(net_device *dev)
{
    auto *data = static_cast<wext_device_data *>(dev->wireless_data);
    return data ? data->spy_data : nullptr;
}
constexpr u16 ARPHRD_ETHER_FAMILY = 1;
} // namespace

// Replaces the watched address list. A length of 0 turns spying off: the old addresses stay in
// memory, but a count of 0 hides them from wireless_spy_update.
int iw_handler_set_spy(net_device *dev, wext_request_info *, wext_argument *arg, char *extra)
{
    wext_spy_state *spy = wext_spy(dev);
    if (!spy)
        return -EOPNOTSUPP;
    // Readers in interrupt context see the new count only with its list.
    WRITE_ONCE(spy->spy_number, 0);
    barrier();
    const int n = arg->data.length;
    if (n > 0) {
        // Each entry is a 16-byte socket address with the 6-byte hardware address after its 2-byte
        // family, so entry 1 is read from offset 18.
        for (int i = 0; i < n && i < IW_MAX_SPY; i++)
            memcpy(spy->spy_address[i], extra + 16 * i + 2, 6);
        // Old statistics belong to the addresses that stood in these slots before.
        memset(spy->spy_stat, 0, sizeof spy->spy_stat);
    }
    barrier();
    WRITE_ONCE(spy->spy_number, n < IW_MAX_SPY ? n : IW_MAX_SPY);
    return 0;
}

// Returns n socket addresses followed by n quality records. For 8 peers that is 8 * 16 + 8 * 4 =
// 160 bytes, matching the 8 tokens of 20 bytes in the descriptor table.
int iw_handler_get_spy(net_device *dev, wext_request_info *, wext_argument *arg, char *extra)
{
    wext_spy_state *spy = wext_spy(dev);
    if (!spy)
        return -EOPNOTSUPP;
    const int n = spy->spy_number;
    arg->data.length = (u16)n;
    for (int i = 0; i < n; i++) {
        u8 *sa = reinterpret_cast<u8 *>(extra + 16 * i);
        memset(sa, 0, 16);
        memcpy(sa, &ARPHRD_ETHER_FAMILY, 2);
        memcpy(sa + 2, spy->spy_address[i], 6);
    }
    memcpy(extra + 16 * n, spy->spy_stat, sizeof(wext_quality) * (size_t)n);
    // Cleared after the copy, so each read marks only the values updated since the one before.
    for (int i = 0; i < n; i++)
        spy->spy_stat[i].updated &= (u8)~0x7;
    return 0;
}

int iw_handler_set_thrspy(net_device *dev, wext_request_info *, wext_argument *, char *extra)
{
    wext_spy_state *spy = wext_spy(dev);
    if (!spy)
        return -EOPNOTSUPP;
    // The 28-byte record holds a 16-byte address, the current quality at 16, the low threshold at
    // 20 and the high one at 24. Only the thresholds are taken; they apply to all watched peers.
    memcpy(&spy->spy_thr_low, extra + 20, sizeof(wext_quality));
    memcpy(&spy->spy_thr_high, extra + 24, sizeof(wext_quality));
    // With new thresholds every peer counts as above the low mark, so one already below it is
    // reported at its next sample.
    memset(spy->spy_thr_under, 0, sizeof spy->spy_thr_under);
    return 0;
}

int iw_handler_get_thrspy(net_device *dev, wext_request_info *, wext_argument *arg, char *extra)
{
    wext_spy_state *spy = wext_spy(dev);
    if (!spy)
        return -EOPNOTSUPP;
    // The address and quality fields stay zero, as the request path hands over a zeroed buffer.
    memcpy(extra + 20, &spy->spy_thr_low, sizeof(wext_quality));
    memcpy(extra + 24, &spy->spy_thr_high, sizeof(wext_quality));
    arg->data.length = 1;
    return 0;
}

namespace {
// Reports one crossing, using the same 28-byte layout as the threshold handlers with the peer and
// its current quality filled in. The length is 1 because the descriptor counts whole records; the
// event then takes 8 + 28 = 36 bytes.
void wext_threshold_event(net_device *dev, const u8 *address, const wext_quality *q, const wext_spy_state *spy)
{
    u8 thr[28] = {};
    memcpy(thr, &ARPHRD_ETHER_FAMILY, 2);
    memcpy(thr + 2, address, 6);
    memcpy(thr + 16, q, 4);
    memcpy(thr + 20, &spy->spy_thr_low, 4);
    memcpy(thr + 24, &spy->spy_thr_high, 4);
    wext_argument arg = {};
    arg.data.length = 1;
    arg.data.flags = 0;
    wireless_send_event(dev, SIOCGIWTHRSPY, &arg, reinterpret_cast<const char *>(thr));
}
} // namespace

// Drivers call this with the quality of a received frame. It stores the sample for a watched peer
// and raises an event when the level crosses a threshold.
void wireless_spy_update(net_device *dev, const u8 *address, const wext_quality *quality)
{
    wext_spy_state *spy = wext_spy(dev);
    if (!spy)
        return;
    int match = -1;
    // The loop doesn't stop at a match: a peer listed twice has both records updated, and the last
    // slot's state decides about events.
    for (int i = 0; i < spy->spy_number; i++)
        if (!memcmp(address, spy->spy_address[i], 6)) {
            spy->spy_stat[i] = *quality;
            match = i;
        }
    if (match < 0)
        return;
    // Two thresholds keep a wavering signal from flooding listeners. With low 40 and high 60, a
    // level of 35 sends an event, 50 sends nothing, and 61 sends the next one. Levels equal to a
    // threshold do not count as crossing it.
    if (spy->spy_thr_under[match]) {
        if (quality->level > spy->spy_thr_high.level) {
            spy->spy_thr_under[match] = 0;
            wext_threshold_event(dev, address, quality, spy);
        }
    } else if (quality->level < spy->spy_thr_low.level) {
        spy->spy_thr_under[match] = 1;
        wext_threshold_event(dev, address, quality, spy);
    }
}

// ---------------------------------------------------------------------------
// Event streams drivers build for scan results.

char *iwe_stream_add_event(wext_request_info *, char *stream, char *ends, wext_event *iwe, int event_len)
{
    // An event is added whole or not at all, and an unchanged return value tells the caller it did
    // not fit. The test is strict: 20 bytes of room do not take a 20-byte event.
    if (stream + event_len < ends) {
        iwe->len = (u16)event_len;
        memcpy(stream, &iwe->len, 2);
        memcpy(stream + 2, &iwe->cmd, 2);
        memcpy(stream + 4, &iwe->u, (size_t)(event_len - 4));
        stream += event_len;
    }
    return stream;
}

char *iwe_stream_add_point(wext_request_info *, char *stream, char *ends, wext_event *iwe, const char *extra)
{
    // The lead is 8 bytes: total length, command, data length and flags. Data length counts bytes
    // here, so 5 bytes of data make an event of 13.
    const int event_len = 8 + iwe->u.data.length;
    if (stream + event_len < ends) {
        iwe->len = (u16)event_len;
        memcpy(stream, &iwe->len, 2);
        memcpy(stream + 2, &iwe->cmd, 2);
        memcpy(stream + 4, &iwe->u.data.length, 2);
        memcpy(stream + 6, &iwe->u.data.flags, 2);
        if (iwe->u.data.length && extra)
            memcpy(stream + 8, extra, iwe->u.data.length);
        stream += event_len;
    }
    return stream;
}

// Appends one more value to an event that holds several. The caller starts with value at event +
// 4, leaving room for the lead, and passes each result back as the next value.
char *iwe_stream_add_value(wext_request_info *, char *event, char *value, char *ends, wext_event *iwe,
                           int event_len)
{
    // event_len includes the 4-byte lead, which is stored once however many values follow.
    event_len -= 4;
    if (value + event_len < ends) {
        memcpy(value, &iwe->u, (size_t)event_len);
        value += event_len;
        // Rewritten after each value, so the event is complete at every step. Two values with
        // event_len 12 add 8 bytes each, giving lengths of 12 and then 20.
        iwe->len = (u16)(value - event);
        memcpy(event, &iwe->len, 2);
        memcpy(event + 2, &iwe->cmd, 2);
    }
    return value;
}

// ---------------------------------------------------------------------------
// /proc/net/wireless.

namespace {
// Gives the driver's live record, not a copy, so flags cleared through it stay cleared for other
// readers.
wext_statistics *wext_dev_stats(net_device *dev)
{
    const wext_handler_table *h = wext_handlers(dev);
    if (h && h->get_wireless_stats)
        return h->get_wireless_stats(dev);
    return nullptr;
}

// Position 0 is the heading and position k the k-th device of the namespace. The lock is taken
// even when null is returned, because the sequence code calls stop in that case too.
void *wext_seq_start(seq_file *seq, loff_t *pos)
{
    rtnl_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    net_namespace *net = static_cast<net_seq_private_area *>(seq->private_data)->net;
    loff_t n = 0;
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
        if (++n == *pos)
            return dev;
    return nullptr;
}

void *wext_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    // The position moves on even at the end of the list, so a later start at that position finds
    // no device and the read finishes.
    ++*pos;
    net_namespace *net = static_cast<net_seq_private_area *>(seq->private_data)->net;
    list_head *next = v == SEQ_START_TOKEN ? net->dev_base_head.next : static_cast<net_device *>(v)->dev_list.next;
    return next == &net->dev_base_head ? nullptr : container_of(next, net_device, dev_list);
}

// Releases the lock taken in wext_seq_start. Holding it between the two keeps the device pointers
// and list links valid while lines are printed.
void wext_seq_stop(seq_file *, void *) { rtnl_unlock(); }

int wext_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq,
                   "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                   " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
                   WEXT_VERSION);
        return 0;
    }
    net_device *dev = static_cast<net_device *>(v);
    wext_statistics *st = wext_dev_stats(dev);
    wext_statistics zero = {};
    // A device without wireless support prints nothing. One with handlers but no statistics gets a
    // line of zeros, so it can still be seen as wireless.
    if (!st && !wext_handlers(dev))
        return 0;
    const wext_statistics *s = st ? st : &zero;
    // Bit 0x8 means that level and noise are negative values stored in a byte: 200 is shown as 200
    // - 256 = -56.
    const bool dbm = s->qual.updated & 0x8;
    seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, s->status,
               s->qual.qual, (s->qual.updated & 0x1) ? '.' : ' ', dbm ? s->qual.level - 256 : s->qual.level,
               (s->qual.updated & 0x2) ? '.' : ' ', dbm ? s->qual.noise - 256 : s->qual.noise,
               (s->qual.updated & 0x4) ? '.' : ' ', (int)s->nwid, (int)s->code, (int)s->fragment,
               (int)s->retries, (int)s->misc, (int)s->beacon);
    // The dots mark values updated since the last read, so printing them uses them up. This clears
    // the driver's record, which the statistics ioctl also reads.
    if (st)
        st->qual.updated &= (u8)~0x7;
    return 0;
}

constexpr seq_operations wext_seq_ops = {
    .start = wext_seq_start,
    .stop = wext_seq_stop,
    .next = wext_seq_next,
    .show = wext_seq_show,
};
} // namespace

int wext_proc_net_init(net_namespace *net)
{
    // The private area must be at least this type, since the iterator reads its namespace from
    // there.
    if (!proc_create_net_data("wireless", 0444, net->proc_net, &wext_seq_ops, sizeof(net_seq_private_area),
                              nullptr))
        return -ENOMEM;
    return 0;
}

void wext_proc_net_exit(net_namespace *net) { remove_proc_entry("wireless", net->proc_net); }

// ---------------------------------------------------------------------------
// Start-up.

namespace {
int wext_net_queue_init(net_namespace *net)
{
    // The queue is made ready whether or not the namespace has a proc directory; only the file
    // depends on that.
    skb_queue_head_init(wext_net_queue(net));
    const int err = net->proc_net ? wext_proc_net_init(net) : 0;
    return err;
}

void wext_net_queue_purge(net_namespace *net)
{
    // The file goes first, then the events still waiting are freed unsent.
    if (net->proc_net)
        wext_proc_net_exit(net);
    skb_queue_purge(wext_net_queue(net));
}

pernet_ops wext_pernet_ops = {
    .init = wext_net_queue_init, .exit = wext_net_queue_purge, .id = &wext_pernet_id, .size = sizeof(wext_queue)};

// Flushing on every device event keeps wireless events ahead of later
// link messages of the same device.
int wext_device_notifier(notifier_entry *, unsigned long, void *)
{
    wireless_nlevent_flush();
    return NOTIFY_OK;
}
notifier_entry wext_netdev_notifier = {wext_device_notifier, nullptr, 0};

// The work item must be ready before registration: once the id is set, wireless_send_event finds a
// queue and may schedule the work. If the notifier cannot be registered, the namespace part is
// undone so that nothing stays half set up.
int __init wext_start()
{
    INIT_WORK(&wext_event_work, wext_event_flush_work);
    int err = register_pernet_subsys(&wext_pernet_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&wext_netdev_notifier);
    if (err)
        unregister_pernet_subsys(&wext_pernet_ops);
    return err;
}
} // namespace

subsys_startup_call(wext_start);
