// The redirect a traffic-control program recorded: out of a device with
// the link header back in front, into a device's receive path, without a
// link header for header-less devices, and the refusals (unknown device,
// link header past the network header, peer, neighbour checks, nesting).
#include "path_test.h"
#include <string>
#include "base/device_fixture_bus.h"
#include <net/filter_bpf.h>
#include <net/filter_skb_meta.h>
#include <net/proc_net.h>
#include <net/rtnetlink.h>

namespace {

struct skb_redirect_test : path_env {
    std::vector<net_device *> registered;

    void SetUp() override
    {
        path_env::SetUp();
        static bool started;
        if (!started) {
            started = true;
            dm_start_once();
            if (dev_boot_phase) {
                proc_netdir_init();
                ASSERT_EQ(netdev_core_start(), 0);
            }
        }
        bpf_redirect_state = {};
    }
    void TearDown() override
    {
        rtnl_lock();
        for (net_device *d : registered) {
            unregister_netdevice(d);
            free_netdev(d);
        }
        rtnl_unlock();
        registered.clear();
        // The devices' deferred frees finish here, not in a later case.
        rcu_barrier();
        path_env::TearDown();
    }
    net_device *reg_dev(u16 type = 1)
    {
        net_device *d = alloc_netdev_mqs(0, "rd%d", NET_NAME_ENUM, path_env::t_setup, 1, 1);
        EXPECT_NE(d, nullptr);
        d->type = type;
        d->tx_queue_len = 0; // no queueing discipline: straight to the driver
        rtnl_lock();
        EXPECT_EQ(register_netdevice(d), 0);
        EXPECT_EQ(dev_open(d, nullptr), 0);
        rtnl_unlock();
        registered.push_back(d);
        return d;
    }
    // As the ingress stage holds it: data at the network header.
    skbuff *received(net_device *dev, const bytes &b) { return frame(dev, b); }
    bytes ip_frame(u8 dst_first = 0x02)
    {
        bytes b = cat({eth_hdr(ETH_P_IP), bytes(46, 0x45)});
        b[0] = dst_first;
        return b;
    }
};

TEST_F(skb_redirect_test, egress_puts_the_link_header_back_and_ingress_forwards)
{
    net_device *rx = reg_dev(), *out = reg_dev();
    (void)bpf_redirect((u32)out->ifindex, 0);
    EXPECT_EQ(skb_bpf_redirect_apply(received(rx, ip_frame())), 0);
    EXPECT_EQ(bpf_redirect_state.tgt_index, 0u) << "taken";
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->dev, out);
    EXPECT_EQ(sent[0]->len, 60u);
    EXPECT_EQ(sent[0]->data[12], 0x08);

    (void)bpf_redirect((u32)out->ifindex, BPF_F_INGRESS);
    EXPECT_EQ(skb_bpf_redirect_apply(received(rx, ip_frame())), NET_RX_SUCCESS);
    ASSERT_EQ(softnet.input_pkt_queue.qlen, 1u);
    skbuff *q = skb_peek(&softnet.input_pkt_queue);
    EXPECT_EQ(q->dev, out);
    EXPECT_EQ(q->len, 46u) << "classified again on the new device";
    // Not left for a later case's receive softirq to free.
    kfree_skb(skb_dequeue(&softnet.input_pkt_queue));

    // A device without link header gets the network packet alone.
    net_device *tun = reg_dev(0xfffe);
    (void)bpf_redirect((u32)tun->ifindex, 0);
    EXPECT_EQ(skb_bpf_redirect_apply(received(rx, ip_frame())), 0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]->len, 46u);
    EXPECT_EQ(sent[1]->data[0], 0x45);
}

TEST_F(skb_redirect_test, refusals_drop_the_packet)
{
    net_device *rx = reg_dev(), *out = reg_dev();
    const long live = seam_live_objects();
    struct row {
        const char *what;
        u32 index;
        u32 flags;
        u8 dst_first;
        u16 proto;
        bool unset_mac;
        int err;
    } rows[] = {
        {"unknown device", 0x7fff, 0, 0x02, ETH_P_IP, false, -EINVAL},
        {"no link header", 0, 0, 0x02, ETH_P_IP, true, -ERANGE},
        {"peer outside ingress", 0, BPF_F_PEER, 0x02, ETH_P_IP, false, -EINVAL},
        {"neighbour: group destination", 0, BPF_F_NEIGH, 0x01, ETH_P_IP, false, -ENOTSUPP_ERR},
        {"neighbour: not IP", 0, BPF_F_NEIGH, 0x02, 0x88B5, false, -ENOTSUPP_ERR},
    };
    for (const row &r : rows) {
        bytes b = ip_frame(r.dst_first);
        b[12] = (u8)(r.proto >> 8);
        b[13] = (u8)r.proto;
        skbuff *skb = received(rx, b);
        if (r.unset_mac)
            skb->mac_hdr = SKB_HDR_UNSET;
        bpf_redirect_state.flags = r.flags;
        bpf_redirect_state.tgt_index = r.index ? r.index : (u32)out->ifindex;
        EXPECT_EQ(skb_bpf_redirect_apply(skb), r.err) << r.what;
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(seam_live_objects(), live) << "every refused packet freed";

    // Nine nested redirects are one too many.
    seam_log_clear();
    softnet.xmit_recursion = 9;
    (void)bpf_redirect((u32)out->ifindex, 0);
    EXPECT_EQ(skb_bpf_redirect_apply(received(rx, ip_frame())), -ENETDOWN);
    softnet.xmit_recursion = 0;
    EXPECT_NE(std::string(seam_log()).find("bpf: recursion limit reached on datapath, buggy bpf program?"),
              std::string::npos);
    EXPECT_TRUE(sent.empty());
}

TEST_F(skb_redirect_test, clone_redirect_sends_a_copy_and_keeps_a_private_head)
{
    net_device *rx = reg_dev(), *out = reg_dev();
    skbuff *skb = received(rx, ip_frame());
    EXPECT_EQ(bpf_clone_redirect(skb, (u32)out->ifindex, 2), -EINVAL) << "flags";
    EXPECT_EQ(bpf_clone_redirect(skb, 0x7fff, 0), -EINVAL) << "unknown device";
    EXPECT_TRUE(sent.empty());

    EXPECT_EQ(bpf_clone_redirect(skb, (u32)out->ifindex, 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->dev, out);
    EXPECT_EQ(sent[0]->len, 60u) << "link header pushed back on the copy";
    EXPECT_EQ(skb->len, 46u) << "the original stays where the program had it";
    EXPECT_EQ(skb->dev, rx);
    // A write by the program after the call does not reach the copy.
    skb->data[0] = 0x99;
    EXPECT_EQ(sent[0]->data[14], 0x45);

    EXPECT_EQ(bpf_clone_redirect(skb, (u32)out->ifindex, BPF_F_INGRESS), NET_RX_SUCCESS);
    ASSERT_EQ(softnet.input_pkt_queue.qlen, 1u);
    kfree_skb(skb_dequeue(&softnet.input_pkt_queue));
    kfree_skb(skb);
}

} // namespace
