// Option bytes of any kind through the IPv4 option code, as received in a
// header and as socket data, privileged or not. Received: the parser's
// verdict and pointer stay inside the option area, recorded options lie
// whole inside it and nothing past it is written; the reply built from
// them fits its 40 bytes, turns back into user form and is written into a
// later fragment without leaving its area; a stripped header parses again.
// Socket data: what parses, turned back into user form, parses again to
// the same record.
#include "fuzz_fib.h"
#include <net/ip.h>
#include <net/ip_options.h>
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/slab.h>

void cred_standin_ids_set(u32 euid, bool in_group0);

namespace {

constexpr unsigned int CANARY = 16;

// A header of 20 bytes and n option bytes, then canary bytes.
skbuff *packet(const uint8_t *opts, unsigned int n)
{
    skbuff *skb = alloc_skb(20 + MAX_IP_OPTIONS + CANARY, GFP_KERNEL);
    if (!skb)
        abort();
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, 20 + n + CANARY));
    memset(p, 0, 20);
    p[0] = (u8)(0x40 | ((20 + n) / 4));
    p[3] = (u8)(20 + n);
    p[8] = 64;
    p[12] = 192;
    p[13] = 168;
    p[14] = 1;
    p[15] = 9;
    p[16] = 192;
    p[17] = 168;
    p[18] = 1;
    p[19] = 1;
    memcpy(p + 20, opts, n);
    memset(p + 20 + n, 0xc5, CANARY);
    skb->dev = fuzz_netdev::devs[0];
    memset(IPCB(skb), 0, sizeof(ipv4_skb_cb));
    IPCB(skb)->opt.optlen = (u8)n;
    return skb;
}

void canary_intact(const skbuff *skb, unsigned int n)
{
    const u8 *p = skb_network_header(skb) + 20 + n;
    for (unsigned int i = 0; i < CANARY; i++)
        if (p[i] != 0xc5)
            abort();
}

// A recorded option lies whole in the area of n bytes.
void inside(const u8 *area, unsigned int off, unsigned int n, unsigned int min_len)
{
    if (!off)
        return;
    if (off < 20 || off - 20 + 2 > n)
        abort();
    const unsigned int len = area[off - 20 + 1];
    if (len < min_len || off - 20 + len > n)
        abort();
}

void record_inside(const ip_options *o, const u8 *area, unsigned int n)
{
    inside(area, o->srr, n, 3);
    inside(area, o->rr, n, 3);
    inside(area, o->ts, n, 4);
    inside(area, o->cipso, n, 8);
    inside(area, o->router_alert, n, 4);
}

void received(const uint8_t *opts, unsigned int n)
{
    skbuff *skb = packet(opts, n);
    ip_options *opt = &IPCB(skb)->opt;
    __be32 info = 0;
    const int err = __ip_options_compile(&init_net, opt, skb, &info);
    canary_intact(skb, n);
    if (err) {
        const unsigned int at = be32_to_cpu(info) >> 24;
        if (err != -EINVAL || at < 20 || at >= 20 + n)
            abort();
        kfree_skb(skb);
        return;
    }
    const u8 *area = skb_network_header(skb) + 20;
    record_inside(opt, area, n);

    // The reply and its user form, in a record of exactly the room the
    // callers give it.
    auto *reply = static_cast<ip_options *>(kmalloc(sizeof(ip_options) + MAX_IP_OPTIONS, GFP_KERNEL));
    const int rerr = ip_options_build_reply(&init_net, reply, skb, opt);
    if (rerr && rerr != -EINVAL)
        abort();
    if (!rerr) {
        if (reply->optlen > MAX_IP_OPTIONS || (reply->optlen & 3))
            abort();
        record_inside(reply, ip_options_data(reply), reply->optlen);
        // Sent as a later fragment, then turned back into user form.
        skbuff *out = packet(ip_options_data(reply), reply->optlen);
        ip_options_write(out, reply, cpu_to_be32(0xc0a80109), nullptr, 1);
        canary_intact(out, reply->optlen);
        kfree_skb(out);
        (void)ip_options_restore_user(reply);
    }
    kfree(reply);

    // What later fragments carry parses again.
    ip_options_strip_uncopied(skb);
    canary_intact(skb, n);
    if (opt->rr || opt->ts)
        abort();
    skbuff *copy = packet(area, n);
    if (__ip_options_compile(&init_net, &IPCB(copy)->opt, copy, nullptr))
        abort();
    kfree_skb(copy);
    kfree_skb(skb);
}

void from_user(const uint8_t *bytes, unsigned int n)
{
    ip_options_record *rec = nullptr;
    const int err = ip_options_from_user(&init_net, &rec, sockopt_kernel(bytes), (int)n);
    if (err) {
        if (err != -EINVAL || rec)
            abort();
        return;
    }
    const ip_options first = rec->opt;
    if (first.optlen != ((n + 3) & ~3u))
        abort();
    record_inside(&first, ip_options_data(&rec->opt), first.optlen);
    u8 *user = ip_options_restore_user(&rec->opt);
    ip_options_record *again = nullptr;
    if (ip_options_from_user(&init_net, &again, sockopt_kernel(user), first.optlen))
        abort();
    const ip_options &o = again->opt;
    if (o.faddr != first.faddr || o.srr != first.srr || o.rr != first.rr || o.ts != first.ts ||
        o.cipso != first.cipso || o.router_alert != first.router_alert ||
        (o.state & (u8)~IPOPT_STATE_IS_CHANGED) != (first.state & (u8)~IPOPT_STATE_IS_CHANGED))
        abort();
    kfree(again);
    kfree(rec);
}

using namespace std::string_view_literals;

// Byte 0: bit 0 socket data, bit 1 an unprivileged user; the rest are the
// option bytes (a received header takes whole words of them).
const std::string_view seeds[] = {
    // received: loose route of two hops, record route, timestamps of
    // addresses
    "\x00\x83\x0b\x04\x0a\x00\x00\x01\x0a\x00\x00\x02\x07\x07\x04\x00\x00\x00\x00"
    "\x44\x0c\x05\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv,
    // received: a used-up strict route, prespecified timestamps naming us
    "\x00\x89\x0b\x0c\xc0\xa8\x01\x09\x0a\x00\x00\x02\x44\x14\x05\x03\xc0\xa8\x01\x01"
    "\xff\xff\xff\xff\x0a\x00\x00\x01\xff\xff\xff\xff\x00"sv,
    // received: CIPSO of two tags, a full timestamp at overflow 14, router
    // alert
    "\x00\x86\x0c\x00\x00\x00\x01\x01\x03\x00\x05\x03\x00\x44\x08\x09\xe0\x00\x00\x00\x00"
    "\x94\x04\x00\x00"sv,
    // socket: loose route of three hops and record route, as root and not
    "\x01\x83\x0f\x04\x0a\x00\x00\x01\x0a\x00\x00\x02\x0a\x00\x00\x03\x07\x07\x04\x00\x00\x00\x00"sv,
    "\x03\x83\x0f\x04\x0a\x00\x00\x01\x0a\x00\x00\x02\x0a\x00\x00\x03\x07\x07\x04\x00\x00\x00\x00"sv,
    // socket: prespecified timestamps naming us, security
    "\x01\x44\x0c\x05\x03\xc0\xa8\x01\x01\x00\x00\x00\x00\x82\x04\x00\x00"sv,
};

int one_input(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool unprivileged = data[0] & 2;
    if (unprivileged)
        cred_standin_ids_set(1000, false);
    unsigned int n = (unsigned int)(size - 1 < 48 ? size - 1 : 48);
    if (data[0] & 1) {
        // Past 40 bytes the request is refused whole.
        from_user(data + 1, n);
    } else {
        received(data + 1, (n > MAX_IP_OPTIONS ? MAX_IP_OPTIONS : n) & ~3u);
    }
    if (unprivileged)
        cred_standin_ids_set(0, true);
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The timestamp option asks the local table whether an address is ours.
    fuzz_fib::start();
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}
