// What the packet-buffer and sock code use of a destination entry until the
// destination cache exists: its flags, reference count and release, the
// obsolete mark with its check, and the tunnel metadata a metadata
// destination carries.
#pragma once
#include <morvu/atomic.h>
#include <morvu/types.h>

struct dst;
struct dst_ops {
    // The entry when it is still good for the cookie's user, else null.
    dst *(*check)(dst *d, u32 cookie);
};

struct dst {
    const dst_ops *ops;
    short obsolete; // non-zero: ask the check operation before reuse
    u16 flags;
    atomic_t __refcnt;
    // What route messages report of the entry's use.
    unsigned long lastuse = 0; // jiffies
    int __use = 0;
};

// A metadata destination: no route, only what a tunnel received or wants.
#define DST_METADATA 0x0080

// Tunnel metadata, as far as packet classification reads it; the options
// follow the record.
struct tunnel_info_record {
    u64 tun_id; // network order
    union {
        struct {
            u32 src, dst; // network order
        } ipv4;
        struct {
            u8 src[16], dst[16];
        } ipv6;
    } u;
    u16 tun_flags; // network order
    u8 tos;
    u8 ttl;
    u32 label;         // network order
    u16 tp_src, tp_dst; // network order
    u8 mode;
    u8 options_len;
};
#define IP_TUNNEL_INFO_TX 0x01
#define IP_TUNNEL_INFO_IPV6 0x02
// The options-present tunnel flags (Geneve, VXLAN, ERSPAN), host order.
#define TUNNEL_OPTIONS_PRESENT 0x5800

enum metadata_type : u32 { METADATA_IP_TUNNEL, METADATA_HW_PORT_MUX };

struct metadata_dst {
    struct dst dst;
    metadata_type type;
    union {
        tunnel_info_record tun_info;
    } u;
};

inline const void *tunnel_info_opts(const tunnel_info_record *info) { return info + 1; }

void dst_release(dst *d);
// The metrics of routes that set none; shared, never written.
extern const u32 dst_default_metrics[17];
// A reference taken unless the count already reached zero.
inline bool dst_hold_safe(dst *d)
{
    int old = atomic_read(&d->__refcnt);
    do {
        if (!old)
            return false;
    } while (!__atomic_compare_exchange_n(&d->__refcnt.counter, &old, old + 1, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    return true;
}
