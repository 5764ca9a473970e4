// Encapsulation attributes of arbitrary bytes: the multipath walk that checks
// each hop's encapsulation type, and state building through the registry with
// two registered kinds that parse their nested attributes. Every error is one
// the registry or a kind's parse gives, with its reason; a refused build leaves
// no state behind; a built state dumps back what it was built from; no request
// type warns.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fuzz_neigh_seeds.h"
#include "host_names.h"
#include "seam.h"
#include "seam_umh.h"
#include <net/lwtunnel.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <morvu/skbuff.h>

namespace {

using namespace std::string_view_literals;

// op 0: multipath records; op 1: type byte then the encapsulation payload.
const std::string_view seeds[] = {
    "\x01\x05\x08\x00\x01\x00\x05\x00\x00\x00\x08\x00\x02\x00" "abcd"sv, // SEG6, both attributes
    "\x01\x06\x08\x00\x01\x00\x07\x00\x00\x00"sv,                     // BPF, value only
    "\x01\x05\x08\x00\x02\x00" "abcd"sv,                                  // no value: the kind refuses
    "\x01\x05\x40\x00\x01\x00\x05\x00\x00\x00"sv,                     // nested attribute past the end
    "\x01\x05\x04\x00\x02\x00"sv,                                      // binary of length 0
    "\x01\x05\x08\x00\x01\x00\x01\x00\x00\x00\x25\x00\x02\x00" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"sv, // length 33
    "\x01\x09"sv,                                                      // unknown type
    "\x01\x01\x08\x00\x01\x00\x05\x00\x00\x00"sv,                     // MPLS, no kind: loading asked
    "\x01\x02"sv,                                                      // built-in kind not registered
    "\x01\x00"sv,
    "\x00\x10\x00\x00\x00\x00\x00\x00\x00\x06\x00\x15\x00\x05\x00\x00\x00"sv, // hop naming SEG6
    "\x00\x10\x00\x00\x00\x00\x00\x00\x00\x05\x00\x15\x00\x05\x00\x00\x00"sv, // type attribute too short
    "\x00\x10\x00\x00\x00\x00\x00\x00\x00\x06\x00\x15\x00\x09\x00\x00\x00"sv, // hop naming type 9
    "\x00\x10\x00\x00\x00\x00\x00\x00\x00\x40\x00\x15\x00\x05\x00\x00\x00"sv, // attribute past the hop
    "\x00\xc8\x00\x00\x00\x00\x00\x00\x00"sv,                          // hop past the end
    "\x00\xff\xff\xff\xff\xff\xff\xff\xff"sv,
};

enum { F_VALUE = 1, F_BYTES = 2, F_MAX = 2 };
constexpr nla_policy fz_policy[F_MAX + 1] = {
    {},
    {.type = NLA_TYPE_U32},
    {.type = NLA_TYPE_BINARY, .len = 16},
};

struct fz_state {
    u32 value;
    u8 nbytes;
    u8 bytes[16];
};

fz_state *of(lwtunnel_state *s) { return reinterpret_cast<fz_state *>(s->data); }

u16 building_type;
int fz_build(net_namespace *, netlink_attribute *encap, unsigned int, const void *, lwtunnel_state **ts,
             netlink_ack_info *extack)
{
    const netlink_attribute *tb[F_MAX + 1] = {};
    const int err = nla_parse(tb, F_MAX, static_cast<const netlink_attribute *>(nla_data(encap)), nla_len(encap),
                              fz_policy, extack);
    if (err)
        return err;
    if (!tb[F_VALUE]) {
        extack->msg = "fuzz kind: value missing";
        return -EINVAL;
    }
    lwtunnel_state *s = lwtunnel_state_alloc(sizeof(fz_state));
    if (!s)
        return -ENOMEM;
    s->type = building_type;
    atomic_set(&s->refcnt, 1);
    of(s)->value = nla_get_u32(tb[F_VALUE]);
    if (tb[F_BYTES]) {
        of(s)->nbytes = (u8)nla_len(tb[F_BYTES]);
        memcpy(of(s)->bytes, nla_data(tb[F_BYTES]), of(s)->nbytes);
    }
    *ts = s;
    return 0;
}

int fz_size(lwtunnel_state *s) { return nla_total_size(4) + (of(s)->nbytes ? nla_total_size(of(s)->nbytes) : 0); }

int fz_fill(skbuff *skb, lwtunnel_state *s)
{
    if (nla_put_u32(skb, F_VALUE, of(s)->value))
        return -EMSGSIZE;
    if (of(s)->nbytes && nla_put(skb, F_BYTES, of(s)->nbytes, of(s)->bytes))
        return -EMSGSIZE;
    return 0;
}

int fz_cmp(lwtunnel_state *a, lwtunnel_state *b) { return memcmp(of(a), of(b), sizeof(fz_state)) != 0; }

lwtunnel_encap_kind kind = {
    .build_state = fz_build, .fill_encap = fz_fill, .get_encap_size = fz_size, .cmp_encap = fz_cmp};

bool registered(unsigned int type) { return type == LWTUNNEL_ENCAP_SEG6 || type == LWTUNNEL_ENCAP_BPF; }

// The registry's own refusals carry fixed reasons; a kind's parse errors
// carry whatever the policy code says.
bool reason_fits(u16 type, int err, const char *msg)
{
    if (type == LWTUNNEL_ENCAP_NONE || type > LWTUNNEL_ENCAP_MAX)
        return err == -EINVAL && msg && !strcmp(msg, "Unknown LWT encapsulation type");
    if (!registered(type))
        return err == -EOPNOTSUPP && msg && !strcmp(msg, "LWT encapsulation type not supported");
    return err != -EOPNOTSUPP;
}

void walk(const uint8_t *data, size_t size)
{
    // Exact-size copy: a read past the records is caught.
    auto *buf = static_cast<netlink_attribute *>(malloc(size ? size : 1));
    memcpy(buf, data, size);
    netlink_ack_info ack{};
    const int before = seam_kmod_requests;
    rtnl_lock();
    const int err = lwtunnel_valid_encap_type_attr(buf, (int)size, &ack);
    rtnl_unlock();
    if (err != 0 && err != -EINVAL && err != -EOPNOTSUPP)
        abort();
    if (err && !ack.msg)
        abort();
    if (!err && ack.msg)
        abort();
    if (seam_kmod_requests - before > 1)
        abort(); // the walk stops at the first unsupported hop
    free(buf);
}

void build(u16 type, const uint8_t *payload, size_t len)
{
    if (len > 1024)
        return;
    // The route parser hands over an encapsulation attribute that lies inside
    // the request; its contents are the fuzzer's.
    const size_t total = NLA_HDRLEN + len;
    auto *encap = static_cast<netlink_attribute *>(malloc(total));
    encap->len = (u16)total;
    encap->type = NLA_F_NESTED | 22;
    memcpy(reinterpret_cast<u8 *>(encap) + NLA_HDRLEN, payload, len);

    netlink_ack_info vack{};
    rtnl_lock();
    const int valid = lwtunnel_valid_encap_type(type, &vack);
    rtnl_unlock();
    if ((valid == 0) != registered(type))
        abort();

    const long live = seam_live_objects();
    lwtunnel_state *s = nullptr;
    netlink_ack_info ack{};
    building_type = type;
    const int err = lwtunnel_build_state(&init_net, type, encap, 2, nullptr, &s, &ack);
    if (err) {
        if (err != -EINVAL && err != -EOPNOTSUPP && err != -ERANGE)
            abort();
        if (s || seam_live_objects() != live || !reason_fits(type, err, ack.msg))
            abort();
    } else {
        if (!s || !registered(type) || s->type != type || atomic_read(&s->refcnt) != 1)
            abort();
        if (lwtunnel_cmp_encap(s, s) != 0 || lwtunnel_cmp_encap(s, nullptr) != 1)
            abort();
        const int size = lwtunnel_get_encap_size(s);
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        if (lwtunnel_fill_encap(skb, s, 22, 21))
            abort();
        if ((int)skb->len != size + nla_total_size(2))
            abort();
        // The dump: the nest, then the type.
        const auto *nest = reinterpret_cast<const netlink_attribute *>(skb->data);
        const auto *tattr =
            reinterpret_cast<const netlink_attribute *>(skb->data + NLA_ALIGN(nest->len));
        if (nla_type(nest) != 22 || nla_type(tattr) != 21 || nla_get_u16(tattr) != type)
            abort();
        const netlink_attribute *tb[F_MAX + 1] = {};
        if (nla_parse(tb, F_MAX, static_cast<const netlink_attribute *>(nla_data(nest)), nla_len(nest), fz_policy,
                      nullptr))
            abort();
        if (!tb[F_VALUE] || nla_get_u32(tb[F_VALUE]) != of(s)->value)
            abort();
        if (of(s)->nbytes && (!tb[F_BYTES] || nla_len(tb[F_BYTES]) != of(s)->nbytes ||
                              memcmp(nla_data(tb[F_BYTES]), of(s)->bytes, of(s)->nbytes)))
            abort();
        kfree_skb(skb);
        lwtstate_put(s);
        if (seam_live_objects() != live)
            abort();
    }
    free(encap);
}

int one_input(const uint8_t *data, size_t size)
{
    static bool started;
    if (!started) {
        skb_caches_init();
        net_defaults_init();
        net_namespace_init();
        if (lwtunnel_encap_add_ops(&kind, LWTUNNEL_ENCAP_SEG6) || lwtunnel_encap_add_ops(&kind, LWTUNNEL_ENCAP_BPF))
            abort();
        started = true;
    }
    if (size < 1)
        return 0;
    (void)fuzz_log_since_last();
    if (data[0] & 1) {
        if (size < 2)
            return 0;
        build(data[1], data + 2, size - 2);
    } else {
        walk(data + 1, size - 1);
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
