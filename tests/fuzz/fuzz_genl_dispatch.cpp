// Generic netlink requests of arbitrary bytes through the generic kernel
// socket's input: the first byte picks the family (the controller, devlink
// with one bare instance, a test family with a typed policy, or an id taken
// from the input), the second the flags and the sender's rights, the third
// the command, the fourth whether devlink's handle comes first; the rest
// are raw attributes. The test family's handlers check that what reaches
// them was validated as its policy says; every buffer sent back holds whole
// messages inside itself, dumps run to their end, a request asking for an
// acknowledgement gets one unless a dump answered it, and no lock is held
// afterwards.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "fuzz_netdev.h"
#include "seam_netlink.h"
#include "seam_pid.h"
#include "seam_rtnl.h"
#include "seam_sched.h"
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/radix-tree.h>
#include <morvu/skbuff.h>
#include <net/devlink.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/netlink_sock.h>

namespace {

void need_at(bool ok, int line)
{
    if (!ok) {
        fprintf(stderr, "check failed at line %d\n", line);
        abort();
    }
}
#define need(ok) need_at((ok), __LINE__)

enum : u16 { T_U32 = 1, T_STR, T_NUL, T_FLAG, T_NEST, T_BIN, T_MAX = T_BIN };
enum : u16 { IN_U8 = 1, IN_MAX = IN_U8 };

const nla_policy inner_policy[IN_MAX + 1] = {{}, {.type = NLA_TYPE_U8}};

nla_policy make(u8 type, u16 len)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

nla_policy test_policy[T_MAX + 1];

// What validation promises the handlers; a liberal parse (command 3)
// lets fixed-size values run long.
bool fits(const netlink_attribute *a, int size, bool strict)
{
    return strict ? nla_len(a) == size : nla_len(a) >= size;
}

void check_attrs(const netlink_attribute *const *tb, bool strict)
{
    if (tb[T_U32])
        need(fits(tb[T_U32], 4, strict));
    for (u16 t : {T_STR, T_NUL})
        if (tb[t]) {
            const int n = nla_len(tb[t]);
            const u8 *p = static_cast<const u8 *>(nla_data(tb[t]));
            need(n >= 1 && (n <= 8 || (n == 9 && p[8] == 0)));
            if (t == T_NUL)
                need(memchr(p, 0, (size_t)n) != nullptr);
        }
    if (tb[T_FLAG])
        need(nla_len(tb[T_FLAG]) == 0);
    if (tb[T_BIN])
        need(nla_len(tb[T_BIN]) <= 16);
    if (tb[T_NEST]) {
        const netlink_attribute *nest = tb[T_NEST];
        const u8 *end = reinterpret_cast<const u8 *>(nest) + nest->len;
        const netlink_attribute *a;
        int rem;
        nla_for_each_attr(a, static_cast<const netlink_attribute *>(nla_data(nest)), nla_len(nest), rem) {
            need(reinterpret_cast<const u8 *>(a) + a->len <= end);
            if (nla_type(a) == IN_U8)
                need(fits(a, 1, strict));
        }
    }
}

int dos;
int test_doit(skbuff *, genl_request_info *info)
{
    need(info->attrs != nullptr);
    check_attrs(info->attrs, info->genlhdr->cmd != 3);
    dos++;
    return info->attrs[T_U32] && nla_get_u32(info->attrs[T_U32]) == 7 ? -EINVAL : 0;
}

// A dump of three messages over as many buffers as they need.
int test_dumpit(skbuff *skb, netlink_dump_context *cb)
{
    const genl_dump_info *di = genl_dumpit_info(cb);
    if (di->attrs)
        check_attrs(di->attrs, di->op.cmd != 3);
    while (cb->args[0] < 3) {
        void *hdr = genlmsg_put(skb, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, di->family, NLM_F_MULTI, 1);
        if (!hdr)
            return skb->len ? (int)skb->len : -EMSGSIZE;
        if (nla_put_u32(skb, T_U32, (u32)cb->args[0])) {
            genlmsg_cancel(skb, hdr);
            return skb->len ? (int)skb->len : -EMSGSIZE;
        }
        genlmsg_end(skb, hdr);
        cb->args[0]++;
    }
    return 0;
}

int pre_fails;
int test_pre_doit(const genl_op_record *, skbuff *, genl_request_info *info)
{
    return info->attrs[T_FLAG] && info->attrs[T_BIN] ? (pre_fails++, -EBUSY) : 0;
}
int posts;
void test_post_doit(const genl_op_record *, skbuff *, genl_request_info *) { posts++; }

constexpr genl_op_record test_ops[] = {
    {.doit = test_doit, .start = nullptr, .dumpit = test_dumpit, .done = nullptr, .policy = nullptr,
     .maxattr = 0, .cmd = 1, .internal_flags = 0, .flags = 0, .validate = 0},
    {.doit = test_doit, .start = nullptr, .dumpit = nullptr, .done = nullptr, .policy = nullptr,
     .maxattr = 0, .cmd = 2, .internal_flags = 0, .flags = GENL_ADMIN_PERM, .validate = 0},
    {.doit = test_doit, .start = nullptr, .dumpit = test_dumpit, .done = nullptr, .policy = nullptr,
     .maxattr = 0, .cmd = 3, .internal_flags = 0, .flags = 0,
     .validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
};

genl_family_record test_family;
const devlink_driver_ops bare_ops = {};
bus_type fuzz_bus = {.name = "fz"};
device fuzz_dev;
devlink_instance *dl;
netlink_socket_record user;

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    fuzz_netdev::start();
    if (genetlink_init() || devlink_start())
        abort();
    test_policy[T_U32] = make(NLA_TYPE_U32, 0);
    test_policy[T_STR] = make(NLA_TYPE_STRING, 8);
    test_policy[T_NUL] = make(NLA_TYPE_NUL_STRING, 8);
    test_policy[T_FLAG] = make(NLA_TYPE_FLAG, 0);
    test_policy[T_NEST] = make(NLA_TYPE_NESTED, IN_MAX);
    test_policy[T_NEST].nested_policy = inner_policy;
    test_policy[T_BIN] = make(NLA_TYPE_BINARY, 16);
    (void)strscpy(test_family.name, "fz_genl", sizeof test_family.name);
    test_family.version = 1;
    test_family.maxattr = T_MAX;
    test_family.policy = test_policy;
    test_family.ops = test_ops;
    test_family.n_ops = 3;
    test_family.pre_doit = test_pre_doit;
    test_family.post_doit = test_post_doit;
    if (genl_register_family(&test_family))
        abort();
    fuzz_dev.init_name = "fz0";
    fuzz_dev.bus = &fuzz_bus;
    dl = devlink_alloc(&bare_ops, 0);
    if (!dl || devlink_register(dl, &fuzz_dev))
        abort();
}

void put_str(std::vector<u8> &b, u16 type, const char *s)
{
    const size_t n = strlen(s) + 1;
    const size_t at = b.size();
    b.resize(at + NLA_ALIGN(4 + n));
    const netlink_attribute a = {(u16)(4 + n), type};
    memcpy(&b[at], &a, 4);
    memcpy(&b[at + 4], s, n);
}

// Whole messages in every buffer; whether an error or end message came to
// the sender. Notifications go out only for a privileged sender's changes.
bool check_buffers(u32 seq)
{
    bool acked = false;
    for (int i = 0; i < seam_netlink_count; i++) {
        const seam_netlink_sent &s = seam_netlink_log[i];
        need(s.kind == 2 || (s.kind == 0 && s.portid == 100) || (s.kind == 1 && seam_capable));
        if (s.kind == 1)
            continue;
        const u32 have = s.len < sizeof s.bytes ? s.len : (u32)sizeof s.bytes;
        for (u32 off = 0; off + NLMSG_HDRLEN <= have;) {
            nlmsg_header h;
            memcpy(&h, s.bytes + off, sizeof h);
            need(h.nlmsg_len >= (u32)NLMSG_HDRLEN && off + h.nlmsg_len <= s.len);
            if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE) {
                need(h.nlmsg_seq == seq);
                acked = true;
            }
            off += (u32)nlmsg_align((int)h.nlmsg_len);
        }
    }
    return acked;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 4 || size > 4096)
        return 0;
    u16 family;
    switch (data[0] & 3) {
    case 0:
        family = GENL_ID_CTRL;
        break;
    case 1:
        family = (u16)devlink_family.id;
        break;
    case 2:
        family = (u16)test_family.id;
        break;
    default:
        family = (u16)(data[0] >> 2); // often no family at all
        break;
    }
    const u8 sel = data[1];
    const u16 flags = (u16)(NLM_F_REQUEST | (sel & 1 ? NLM_F_ACK : 0) | (sel & 2 ? NLM_F_DUMP : 0));
    std::vector<u8> b(NLMSG_HDRLEN + GENL_HDRLEN, 0);
    if (family == devlink_family.id && (data[3] & 1)) {
        put_str(b, DEVLINK_ATTR_BUS_NAME, "fz");
        put_str(b, DEVLINK_ATTR_DEV_NAME, "fz0");
    }
    b.insert(b.end(), data + 4, data + size);
    const u32 seq = 0x5000u + data[2];
    // A header that claims more or less than was sent, now and then.
    const u32 claimed = sel & 0x10 ? (u32)b.size() + (sel >> 5) * 4 : sel & 0x08 ? (u32)b.size() - (sel >> 5) : (u32)b.size();
    const nlmsg_header h = {claimed, family, flags, seq, 0};
    memcpy(b.data(), &h, sizeof h);
    const genl_message_header gh = {data[2], 1, 0};
    memcpy(b.data() + NLMSG_HDRLEN, &gh, sizeof gh);

    seam_netlink_clear();
    user = {};
    refcount_set(&user.sk.sk_refcnt, 1);
    user.sk.sk_net = &init_net;
    user.sk.sk_rcvbuf = 1 << 20;
    mutex_init(&user.cb_def_mutex);
    user.cb_mutex = &user.cb_def_mutex;
    user.key.portid = 100;
    seam_netlink_add_port(&user.sk, 100);
    seam_capable = !(sel & 0x04);
    seam_rtnl_sender_capable = seam_capable;

    const int dos_before = dos, posts_before = posts;
    skbuff *skb = alloc_skb((unsigned int)b.size(), GFP_KERNEL);
    memcpy(skb_put(skb, (unsigned int)b.size()), b.data(), b.size());
    *netlink_cb(skb) = {};
    netlink_cb(skb)->portid = 100;
    netlink_cb(skb)->sk = &user.sk;
    seam_netlink_kernel_input(genl_sock_of(&init_net), skb);
    kfree_skb(skb);
    bool dumped = user.cb_running;
    for (int round = 0; user.cb_running && round < 64; round++)
        netlink_dump_step(&user.sk);
    need(!user.cb_running);
    const bool acked = check_buffers(seq);
    // A well-formed request asking for an acknowledgement gets an error or
    // end message (only a full receive buffer could drop it, and this one
    // is large).
    if ((flags & NLM_F_ACK) && claimed == b.size())
        need(acked || seam_netlink_count == SEAM_NETLINK_LOG);
    if (dumped)
        need(acked);
    // The post-do step follows every handler run the pre-do step allowed.
    need(posts - posts_before == dos - dos_before);
    // An administrator-only command never runs for an unprivileged sender.
    if (!seam_capable && family == test_family.id && data[2] == 2)
        need(dos == dos_before);
    if (!mutex_trylock(&devlink_registry_mutex))
        abort();
    mutex_unlock(&devlink_registry_mutex);
    if (!mutex_trylock(&dl->lock))
        abort();
    mutex_unlock(&dl->lock);
    seam_netlink_clear();
    return 0;
}
