// Helpers of the devlink host tests for health reporters, regions and
// resources: request bodies, reading attributes back, the messages the fake
// netlink layer saw, and a fixture with a registered instance and two
// ports that runs do requests and dumps the way the generic layer does.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_netlink.h"
#include "net_start.h"
#include <morvu/device.h>
#include <morvu/errno.h>
#include <net/devlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>

namespace dlt {

struct attr_buf {
    std::vector<u8> b;
    void put(int type, const void *data, size_t len)
    {
        const size_t at = b.size();
        b.resize(at + NLA_ALIGN(4 + len));
        auto *a = reinterpret_cast<netlink_attribute *>(&b[at]);
        a->len = (u16)(4 + len);
        a->type = (u16)type;
        if (len)
            memcpy(&b[at + 4], data, len);
    }
    attr_buf &u64v(int type, u64 v) { put(type, &v, 8); return *this; }
    attr_buf &u32v(int type, u32 v) { put(type, &v, 4); return *this; }
    attr_buf &u8v(int type, u8 v) { put(type, &v, 1); return *this; }
    attr_buf &str(int type, const char *s) { put(type, s, strlen(s) + 1); return *this; }
};

inline std::vector<const netlink_attribute *> attrs_of(const u8 *p, int len, int type)
{
    std::vector<const netlink_attribute *> out;
    const netlink_attribute *a;
    int rem;
    nla_for_each_attr(a, reinterpret_cast<const netlink_attribute *>(p), len, rem)
        if (nla_type(a) == type)
            out.push_back(a);
    return out;
}
inline std::vector<const netlink_attribute *> attrs_of(const netlink_attribute *nest, int type)
{
    return attrs_of(static_cast<const u8 *>(nla_data(nest)), nla_len(nest), type);
}
inline const netlink_attribute *attr_of(const netlink_attribute *nest, int type)
{
    auto v = attrs_of(nest, type);
    return v.empty() ? nullptr : v[0];
}
// The attribute types in order, flag bits kept.
inline std::vector<int> types_of(const u8 *p, int len)
{
    std::vector<int> out;
    const netlink_attribute *a;
    int rem;
    nla_for_each_attr(a, reinterpret_cast<const netlink_attribute *>(p), len, rem)
        if (a->type != DEVLINK_ATTR_PAD)
            out.push_back(a->type);
    return out;
}
inline std::vector<int> types_of(const netlink_attribute *nest)
{
    return types_of(static_cast<const u8 *>(nla_data(nest)), nla_len(nest));
}

// One netlink message as bytes.
struct nl_msg {
    std::vector<u8> bytes;
    const nlmsg_header *hdr() const { return reinterpret_cast<const nlmsg_header *>(bytes.data()); }
    u8 cmd() const { return bytes[NLMSG_HDRLEN]; }
    const u8 *attrs() const { return bytes.data() + NLMSG_HDRLEN + GENL_HDRLEN; }
    int attrs_len() const { return (int)bytes.size() - NLMSG_HDRLEN - GENL_HDRLEN; }
    const netlink_attribute *attr(int type) const
    {
        auto v = attrs_of(attrs(), attrs_len(), type);
        return v.empty() ? nullptr : v[0];
    }
};

// Every message of every buffer sent, unicast (0) or broadcast (1).
inline std::vector<nl_msg> sent(int kind)
{
    std::vector<nl_msg> out;
    for (int i = 0; i < seam_netlink_count; i++) {
        const seam_netlink_sent &s = seam_netlink_log[i];
        if (s.kind != kind)
            continue;
        const u32 have = std::min<u32>(s.len, sizeof(s.bytes));
        for (u32 off = 0; off + NLMSG_HDRLEN <= have;) {
            u32 len;
            memcpy(&len, s.bytes + off, 4);
            if (len < NLMSG_HDRLEN || off + len > have)
                break;
            nl_msg m;
            m.bytes.assign(s.bytes + off, s.bytes + off + len);
            out.push_back(m);
            off += (u32)nlmsg_align((int)len);
        }
    }
    return out;
}

inline bus_type test_bus = {.name = "dlbus"};
inline const devlink_driver_ops no_ops{};

class DevlinkBase : public ::testing::Test {
public:
    device dev{};
    devlink_instance *dl = nullptr;
    devlink_port_record ports[2] = {};
    std::vector<u8> last_request;
    std::vector<const netlink_attribute *> tb;
    netlink_ack_info ack{};

    void SetUp() override
    {
        net_host_start();
        dev.init_name = "dl0";
        dev.bus = &test_bus;
        seam_log_clear();
        dl = devlink_alloc(&no_ops, 0);
        ASSERT_NE(dl, nullptr);
        ASSERT_EQ(devlink_register(dl, &dev), 0);
        ASSERT_EQ(devlink_port_register(dl, &ports[0], 0), 0);
        ASSERT_EQ(devlink_port_register(dl, &ports[1], 1), 0);
        seam_netlink_clear();
    }
    // Subclasses drop what they registered first.
    void teardown_instance()
    {
        devlink_port_unregister(&ports[1]);
        devlink_port_unregister(&ports[0]);
        devlink_unregister(dl);
        devlink_free(dl);
    }
    void expect_no_warning() { EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log(); }

    int parse(const attr_buf &body)
    {
        attr_buf m;
        m.str(DEVLINK_ATTR_BUS_NAME, "dlbus").str(DEVLINK_ATTR_DEV_NAME, "dl0");
        m.b.insert(m.b.end(), body.b.begin(), body.b.end());
        last_request = m.b;
        tb.assign(DEVLINK_ATTR_MAX + 1, nullptr);
        ack = netlink_ack_info{};
        return __nla_parse(tb.data(), DEVLINK_ATTR_MAX, reinterpret_cast<const netlink_attribute *>(last_request.data()),
                           (int)last_request.size(), devlink_attr_policy, 0, &ack);
    }

    const genl_compact_op_record *op_of(u8 cmd)
    {
        for (unsigned int i = 0; i < devlink_family.n_small_ops; i++)
            if (devlink_family.small_ops[i].cmd == cmd)
                return &devlink_family.small_ops[i];
        return nullptr;
    }

    // A do request: parse, pre-do step, handler, post-do step.
    int request(u8 cmd, const attr_buf &body = attr_buf())
    {
        int ret = parse(body);
        if (ret)
            return ret;
        const genl_compact_op_record *c = op_of(cmd);
        if (!c || !c->doit)
            return -EOPNOTSUPP;
        genl_op_record op{};
        op.doit = c->doit;
        op.cmd = c->cmd;
        op.internal_flags = c->internal_flags;
        genl_message_header gh = {cmd, 1, 0};
        genl_request_info info = {};
        info.attrs = tb.data();
        info.net = &init_net;
        info.extack = &ack;
        info.genlhdr = &gh;
        info.snd_portid = 7;
        info.snd_seq = 9;
        seam_netlink_clear();
        ret = devlink_request_prepare(&op, nullptr, &info);
        if (ret)
            return ret;
        ret = op.doit(nullptr, &info);
        devlink_request_finish(&op, nullptr, &info);
        return ret;
    }

    // A dump: passes into fresh buffers of the given size until a pass
    // adds nothing or fails. Results of each pass in *rets; the messages
    // put in *msgs.
    std::vector<int> dump(u8 cmd, const attr_buf &body, unsigned int size, std::vector<nl_msg> *msgs,
                          std::vector<int> *rets = nullptr, void (*between)(void *) = nullptr, void *arg = nullptr)
    {
        EXPECT_EQ(parse(body), 0);
        const genl_compact_op_record *c = op_of(cmd);
        EXPECT_NE(c, nullptr);
        EXPECT_NE(c->dumpit, nullptr);
        static u8 reqbuf[64];
        auto *nlh = reinterpret_cast<nlmsg_header *>(reqbuf);
        nlh->nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN;
        nlh->nlmsg_seq = 5;
        sock ksk{};
        ksk.sk_net = &init_net;
        skbuff *req = alloc_skb(0, GFP_KERNEL);
        req->sk = &ksk;
        netlink_cb(req)->portid = 7;
        genl_dump_info di{};
        di.family = &devlink_family;
        di.attrs = tb.data();
        netlink_dump_context cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.data = &di;
        cb.extack = &ack;
        std::vector<int> counts;
        for (int round = 0; round < 40; round++) {
            if (round && between)
                between(arg);
            skbuff *out = alloc_skb(size, GFP_KERNEL);
            // The room asked for (to 3 bytes, keeping messages aligned),
            // whatever the allocator rounded to.
            skb_reserve(out, (int)((skb_tailroom(out) - size) & ~3u));
            const int ret = c->dumpit(out, &cb);
            if (rets)
                rets->push_back(ret);
            int n = 0;
            for (unsigned int off = 0; off < out->len;) {
                auto *h = reinterpret_cast<const nlmsg_header *>(out->data + off);
                EXPECT_EQ(h->nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
                EXPECT_EQ(h->nlmsg_pid, 7u);
                if (msgs) {
                    nl_msg m;
                    m.bytes.assign(out->data + off, out->data + off + h->nlmsg_len);
                    msgs->push_back(m);
                }
                off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
                n++;
            }
            kfree_skb(out);
            counts.push_back(n);
            if (ret <= 0 || n == 0)
                break;
        }
        kfree_skb(req);
        return counts;
    }
};

} // namespace dlt
