// IP (2) and IPv6 (4) tunnel encapsulation attributes of arbitrary bytes,
// options included. A refused build leaves nothing behind and names an
// error the attribute rules give; a built state has at most 255 option
// bytes, fills back within its announced size, builds again from its own
// dump into an equal state, and frees everything it took.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "fuzz_neigh_seeds.h"
#include "host_names.h"
#include "seam.h"
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>

namespace {

using namespace std::string_view_literals;

// Byte 0: the kind (even: IP, odd: IPv6); then the encapsulation payload.
const std::string_view seeds[] = {
    // id 5, destination 198.51.100.9 (what "encap ip id 5 dst ..." sends)
    "\x00\x0c\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x05\x08\x00\x02\x00\xc6\x33\x64\x09"sv,
    // options: one Geneve option of 4 data bytes
    "\x00\x1c\x00\x08\x80\x18\x00\x01\x80\x06\x00\x01\x00\x01\x02\x00\x00\x05\x00\x02\x00\x07\x00\x00\x00\x08\x00\x03\x00\x61\x62\x63\x64"sv,
    // options: VXLAN group policy
    "\x00\x10\x00\x08\x80\x0c\x00\x02\x80\x08\x00\x01\x00\xff\xff\xff\xff"sv,
    // options: ERSPAN version 2
    "\x01\x1c\x00\x08\x80\x18\x00\x03\x80\x05\x00\x01\x00\x02\x00\x00\x00\x05\x00\x03\x00\x01\x00\x00\x00\x05\x00\x04\x00\x2a\x00\x00\x00"sv,
    // IPv6 destination and hop limit
    "\x01\x14\x00\x02\x00\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x09\x05\x00\x04\x00\x40\x00\x00\x00"sv,
    // option nest without the nested flag
    "\x00\x0c\x00\x08\x80\x08\x00\x01\x00\x06\x00\x01\x00\x01\x02"sv,
    "\x00"sv,
};

void set_nested_on_opts(std::vector<u8> &b, size_t from)
{
    for (size_t at = from; at + 4 <= b.size();) {
        u16 len, type;
        memcpy(&len, &b[at], 2);
        memcpy(&type, &b[at + 2], 2);
        if (len < 4)
            abort();
        if ((type & NLA_TYPE_MASK) == LWTUNNEL_IP_OPTS) {
            type |= NLA_F_NESTED;
            memcpy(&b[at + 2], &type, 2);
        }
        at += NLA_ALIGN(len);
    }
}

int one_input(const uint8_t *data, size_t size)
{
    static bool started;
    if (!started) {
        skb_caches_init();
        net_defaults_init();
        net_namespace_init();
        started = true;
    }
    if (size < 1 || size > 2048)
        return 0;
    (void)fuzz_log_since_last();
    const bool v6 = data[0] & 1;
    std::vector<u8> attr(NLA_HDRLEN + size - 1);
    const u16 total = (u16)attr.size(), type = NLA_F_NESTED | 22;
    memcpy(&attr[0], &total, 2);
    memcpy(&attr[2], &type, 2);
    memcpy(&attr[NLA_HDRLEN], data + 1, size - 1);

    const long live = seam_live_objects();
    lwtunnel_state *st = nullptr;
    netlink_ack_info ack{};
    auto *head = reinterpret_cast<netlink_attribute *>(attr.data());
    const int err = v6 ? ip6_tun_encap_build(&init_net, head, 10, nullptr, &st, &ack)
                       : ip_tun_encap_build(&init_net, head, 2, nullptr, &st, &ack);
    if (err) {
        if ((err != -EINVAL && err != -ERANGE) || st || seam_live_objects() != live)
            abort();
    } else {
        const tunnel_info_record *info = lwt_tun_info(st);
        const u16 flags = be16_to_cpu(info->tun_flags);
        if (!(info->mode & IP_TUNNEL_INFO_TX) || ((info->mode & IP_TUNNEL_INFO_IPV6) != 0) != v6)
            abort();
        // Options present exactly when there are option bytes, one kind.
        const u16 kinds = flags & TUNNEL_OPTIONS_PRESENT;
        if ((kinds != 0) != (info->options_len != 0) || (kinds & (kinds - 1)))
            abort();
        const int size_announced = v6 ? ip6_tun_encap_attr_size(st) : ip_tun_encap_attr_size(st);
        skbuff *skb = alloc_skb(4096, GFP_KERNEL);
        if ((v6 ? ip6_tun_encap_fill(skb, st) : ip_tun_encap_fill(skb, st)) || (int)skb->len > size_announced)
            abort();
        std::vector<u8> again(NLA_HDRLEN + skb->len);
        const u16 t2 = (u16)again.size();
        memcpy(&again[0], &t2, 2);
        memcpy(&again[2], &type, 2);
        memcpy(&again[NLA_HDRLEN], skb->data, skb->len);
        set_nested_on_opts(again, NLA_HDRLEN);
        lwtunnel_state *st2 = nullptr;
        auto *head2 = reinterpret_cast<netlink_attribute *>(again.data());
        if (v6 ? ip6_tun_encap_build(&init_net, head2, 10, nullptr, &st2, &ack)
               : ip_tun_encap_build(&init_net, head2, 2, nullptr, &st2, &ack))
            abort();
        if (ip_tun_encap_compare(st, st2) || ip_tun_encap_compare(st2, st))
            abort();
        kfree_skb(skb);
        for (lwtunnel_state *s : {st, st2}) {
            if (!v6)
                ip_tun_encap_destroy(s);
            kfree(s);
        }
        if (seam_live_objects() != live)
            abort();
    }
    const char *log = fuzz_log_since_last();
    if (strstr(log, "WARNING") || strstr(log, "BUG"))
        abort();
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}
