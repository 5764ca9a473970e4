// Traffic-control requests as user space sends them: a netlink header, the
// family header and attributes, run through a handler under the
// configuration lock, with the notifications the seam kept.
#pragma once
#include <string>
#include <vector>
#include "qdisc_test.h"
#include "seam/seam_rtnl.h"
#include <net/sock.h>
#include <net/net_namespace.h>

// Builds traffic-control requests byte by byte, runs them through a handler with the configuration
// lock held, and decodes what the seam logged. A test takes a device from listed_dev, fills a
// header with hdr and attributes with msg, and passes both to request, which uses build and leaves
// the handler's answer in ack for said. sent_at then turns one logged send back into messages.
// Devices and name nodes are kept in two lists, so that TearDown can undo them before the base
// fixture does its own clean-up.
struct tc_msg_env : qdisc_env {
    sock ksk{};
    netlink_ack_info ack{};
    std::vector<net_device *> listed;
    std::vector<device_name_node *> names;
    // Shared by all cases and not reset in SetUp, so no two listed devices get the same index.
    static inline int next_ifindex = 700;

    void SetUp() override
    {
        qdisc_env::SetUp();
        ksk.sk_net = &init_net;
        seam_rtnl_sent_count = 0;
        seam_rtnl_sender_capable = true;
    }
    void TearDown() override
    {
        rtnl_lock();
        for (net_device *dev : listed) {
            // Must run before qdisc_env::TearDown, which takes away the sleep hook that runs the
            // transmit softirq for a waiting deactivation.
            dev_deactivate(dev);
            dev_qdisc_shutdown(dev);
            netdev_list_remove(dev);
            // Cleared before the nodes are deleted below, so the device does not keep a pointer to
            // freed memory.
            dev->name_node = nullptr;
        }
        rtnl_unlock();
        listed.clear();
        for (device_name_node *n : names)
            delete n;
        names.clear();
        // A global of the seam: a case that turned it off must not change later suites.
        seam_rtnl_sender_capable = true;
        qdisc_env::TearDown();
    }

    // An up device in the initial name space with its default qdiscs.
    net_device *listed_dev(unsigned int txqs = 1)
    {
        // The second argument is the index's low byte, 188 for index 700, so it repeats after 256
        // devices while the index does not.
        net_device *dev = make_dev(txqs, (u8)(next_ifindex & 0xff));
        dev->ifindex = next_ifindex++;
        dev->nd_net = &init_net;
        dev->tx_queue_len = 1000;
        dev_qdisc_init_noop(dev);
        // The name node registration would have made.
        auto *node = new device_name_node{};
        node->dev = dev;
        node->name = dev->name;
        INIT_LIST_HEAD(&node->list);
        names.push_back(node);
        dev->name_node = node;
        rtnl_lock();
        netdev_list_add(dev);
        dev_activate(dev);
        rtnl_unlock();
        listed.push_back(dev);
        return dev;
    }

    struct msg {
        std::vector<u8> attrs;
        msg &str(int type, const char *s)
        {
            // The terminating NUL is part of the payload: "fq" is sent as three bytes.
            return raw(type, s, strlen(s) + 1);
        }
        msg &u32v(int type, u32 v) { return raw(type, &v, 4); }
        msg &raw(int type, const void *p, size_t n)
        {
            netlink_attribute a = {(u16)(NLA_HDRLEN + n), (u16)type};
            const size_t at = attrs.size();
            // The buffer grows by the padded size while the header keeps the exact one. A payload
            // of 3 bytes has length 7 but takes 8, the last being zero from resize, so the next
            // attribute starts aligned.
            attrs.resize(at + NLA_ALIGN(NLA_HDRLEN + (int)n));
            memcpy(attrs.data() + at, &a, sizeof(a));
            // An empty nest may pass a null pointer, which memcpy must not get even for zero
            // bytes.
            if (n)
                memcpy(attrs.data() + at + NLA_HDRLEN, p, n);
            return *this;
        }
        // A nest of u32 attributes.
        msg &nest_u32(int type, std::initializer_list<std::pair<int, u32>> inner)
        {
            std::vector<u8> body;
            for (auto [t, v] : inner) {
                netlink_attribute a = {(u16)(NLA_HDRLEN + 4), (u16)t};
                const size_t at = body.size();
                // Four bytes of header and four of value need no padding: two pairs make a 16-byte
                // body and an outer length of 20.
                body.resize(at + 8);
                memcpy(body.data() + at, &a, 4);
                memcpy(body.data() + at + 4, &v, 4);
            }
            return raw(type | NLA_F_NESTED, body.data(), body.size());
        }
    };

    // A request buffer; hdrlen below 20 gives a truncated family header.
    skbuff *build(int type, u16 flags, const tc_msg_header &tcm, const msg &m, int hdrlen = sizeof(tc_msg_header))
    {
        skbuff *skb = alloc_skb(1024 + (unsigned int)m.attrs.size(), GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &ksk;
        netlink_cb(skb)->portid = 77;
        nlmsg_header *h = nlmsg_put(skb, 77, 5, type, hdrlen, NLM_F_REQUEST | flags);
        // hdrlen must not exceed sizeof(tc_msg_header), as the bytes are copied from tcm.
        // Attributes follow only a complete header.
        memcpy(nlmsg_data(h), &tcm, (size_t)hdrlen);
        if (hdrlen == sizeof(tc_msg_header) && !m.attrs.empty()) {
            void *p = skb_put(skb, (unsigned int)m.attrs.size());
            memcpy(p, m.attrs.data(), m.attrs.size());
        }
        nlmsg_end(skb, h);
        // nlmsg_end measures up to the aligned tail, so a header of 18 bytes would count as 20;
        // the exact length is put back.
        if (hdrlen != sizeof(tc_msg_header))
            h->nlmsg_len = (u32)(NLMSG_HDRLEN + hdrlen);
        return skb;
    }

    int request(int (*fn)(skbuff *, nlmsg_header *, netlink_ack_info *), int type, u16 flags,
                const tc_msg_header &tcm, const msg &m = {}, int hdrlen = sizeof(tc_msg_header))
    {
        skbuff *skb = build(type, flags, tcm, m, hdrlen);
        // Emptied first, so said() speaks of this request alone.
        ack = {};
        rtnl_lock();
        const int err = fn(skb, reinterpret_cast<nlmsg_header *>(skb->data), &ack);
        rtnl_unlock();
        kfree_skb(skb);
        return err;
    }
    std::string said() const { return ack.msg ? ack.msg : ""; }

    static tc_msg_header hdr(const net_device *dev, u32 parent, u32 handle = 0)
    {
        tc_msg_header t{};
        t.tcm_ifindex = dev ? dev->ifindex : 0;
        t.tcm_parent = parent;
        t.tcm_handle = handle;
        return t;
    }

    // The messages inside one kept send.
    struct sent_msg {
        u16 type, flags;
        tc_msg_header tcm;
        std::string kind;
    };
    static std::vector<sent_msg> messages(const u8 *p, unsigned int len)
    {
        std::vector<sent_msg> out;
        while (len >= sizeof(nlmsg_header)) {
            nlmsg_header h;
            memcpy(&h, p, sizeof(h));
            if (h.nlmsg_len < sizeof(h) || h.nlmsg_len > len)
                break;
            sent_msg s{h.nlmsg_type, h.nlmsg_flags, {}, {}};
            memcpy(&s.tcm, p + NLMSG_HDRLEN, sizeof(s.tcm));
            const auto *nlh = reinterpret_cast<const nlmsg_header *>(p);
            if (const netlink_attribute *k = nla_find(nlmsg_attrdata(nlh, sizeof(tc_msg_header)),
                                                      nlmsg_attrlen(nlh, sizeof(tc_msg_header)), TC_ATTR_KIND))
                s.kind = static_cast<const char *>(nla_data(k));
            out.push_back(s);
            // Messages start on four-byte boundaries: a length of 37 steps 40. The last one may
            // lack its padding, so a step reaching the end stops the walk.
            const unsigned int step = (unsigned int)nlmsg_align((int)h.nlmsg_len);
            if (step >= len)
                break;
            p += step;
            len -= step;
        }
        return out;
    }
    static std::vector<sent_msg> sent_at(int i) { return messages(seam_rtnl_log[i].bytes, seam_rtnl_log[i].len); }
};
