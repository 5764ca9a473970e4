// Requests of the FIB-lookup protocol (netlink 10) of arbitrary bytes
// against tables with unicast, local and every kind of error route. A
// request shorter than a header and its 20-byte record, or whose stated
// length passes its data, gets no answer; any other gets exactly one, to
// its sender, as long as the request, with its question bytes as sent and
// a lookup error or a whole answer; no route changes.
#include "fuzz_fib.h"
#include "seam_netlink.h"

namespace {

using namespace std::string_view_literals;

const std::string_view seeds[] = {
    // 192.168.1.7 in main: a unicast answer
    "\x24\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00"
    "\xc0\xa8\x01\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv,
    // the unreachable route, in table 0 (main)
    "\x24\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00"
    "\x0a\x30\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv,
    // the local table; a missing table 77
    "\x24\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00"
    "\xc0\xa8\x01\x01\x00\x00\x00\x00\x00\x00\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv,
    "\x24\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00"
    "\xc0\xa8\x01\x01\x00\x00\x00\x00\x00\x00\x4d\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv,
    // short record; stated length past the data
    "\x18\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00\xc0\xa8\x01\x07\x00\x00\x00\x00"sv,
    "\x40\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00"
    "\xc0\xa8\x01\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv,
};

void add_reject_routes()
{
    static bool added;
    if (added)
        return;
    added = true;
    const u8 types[] = {RTN_UNREACHABLE, RTN_PROHIBIT, RTN_BLACKHOLE, RTN_THROW};
    rtnl_lock();
    fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
    for (unsigned i = 0; i < sizeof types; i++) {
        fib_route_config c{};
        c.fc_dst = fuzz_fib::ip4(10, 48 + i, 0, 0);
        c.fc_dst_len = 16;
        c.fc_type = types[i];
        c.fc_table = RT_TABLE_MAIN;
        c.fc_protocol = RTPROT_BOOT;
        c.fc_nlflags = NLM_F_CREATE;
        c.fc_nlinfo.nl_net = &init_net;
        netlink_ack_info ack;
        if (fib_trie_route_insert(&init_net, tb, &c, &ack))
            abort();
    }
    rtnl_unlock();
}

int one_input(const uint8_t *data, size_t size)
{
    fuzz_fib::start();
    add_reject_routes();
    if (size > 512)
        return 0;
    const std::string before = fuzz_fib::picture();
    skbuff *skb = alloc_skb((unsigned int)size + 16, GFP_KERNEL);
    memcpy(skb_put(skb, (unsigned int)size), data, size);
    netlink_cb(skb)->portid = 4242;
    seam_netlink_clear();
    seam_netlink_kernel_input(fib_net(&init_net)->fibnl, skb);
    u32 stated = 0;
    if (size >= 4)
        memcpy(&stated, data, 4);
    const bool answerable = size >= NLMSG_HDRLEN + 20 && stated <= size && stated >= NLMSG_HDRLEN + 20;
    if (seam_netlink_count != (answerable ? 1 : 0))
        abort();
    if (answerable) {
        const seam_netlink_sent &a = seam_netlink_log[0];
        if (a.kind != 0 || a.portid != 4242 || a.len != size)
            abort();
        // The question (address, mark, TOS, scope, input table) comes back as sent.
        if (memcmp(a.bytes, data, NLMSG_HDRLEN + 11))
            abort();
        s32 err;
        memcpy(&err, a.bytes + NLMSG_HDRLEN + 16, 4);
        switch (err) {
        case 0:
            if (a.bytes[NLMSG_HDRLEN + 12] > 32 || a.bytes[NLMSG_HDRLEN + 14] > RTN_MAX)
                abort();
            break;
        case -ENOENT:
        case -EAGAIN:
        case -EHOSTUNREACH:
        case -EACCES:
        case -EINVAL:
            break;
        default:
            abort();
        }
    }
    if (fuzz_fib::picture() != before)
        abort();
    kfree_skb(skb);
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
