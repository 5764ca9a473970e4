// 802.2 demultiplexing with frames built byte by byte: header checks,
// padding trims, SAP delivery, SNAP clients and the spanning-tree split.
#include "path_test.h"
#include <net/llc.h>
#include <net/dev_path.h>

void seam_rcu_quiescent();

namespace {

std::vector<std::vector<u8>> got; // payloads a SAP or client received
int sap_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    got.emplace_back(skb->data, skb->data + skb->len);
    kfree_skb(skb);
    return 0;
}

std::vector<const stp_proto *> stp_got;
void stp_rx(const stp_proto *proto, skbuff *skb, net_device *)
{
    stp_got.push_back(proto);
    kfree_skb(skb);
}

class Llc : public path_env {
protected:
    net_device *dev = nullptr;
    void SetUp() override
    {
        path_env::SetUp();
        dev = make_dev();
        got.clear();
        stp_got.clear();
    }
    void TearDown() override
    {
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        path_env::TearDown();
    }

    // An 802.3 frame to dst with the given length field and LLC bytes.
    skbuff *frame802(const u8 *dst, int length_field, std::vector<u8> llc_and_payload, unsigned int pad = 0)
    {
        bytes b(dst, dst + 6);
        const u8 src[6] = {0x02, 0, 0, 0, 0, 9};
        b.insert(b.end(), src, src + 6);
        b.push_back((u8)(length_field >> 8));
        b.push_back((u8)length_field);
        b.insert(b.end(), llc_and_payload.begin(), llc_and_payload.end());
        b.insert(b.end(), pad, 0);
        return frame(dev, b);
    }
    void deliver(skbuff *skb) { EXPECT_EQ(llc_frame_rcv(skb, dev, nullptr, dev), 0); }
};

const u8 to_us[6] = {0x02, 0, 0, 0, 0, 1};

TEST_F(Llc, ui_frame_reaches_the_open_sap_with_padding_trimmed)
{
    llc_sap *sap = llc_sap_open(0x60, sap_rx);
    ASSERT_NE(sap, nullptr);
    EXPECT_EQ(llc_sap_open(0x60, sap_rx), nullptr) << "a second open fails";
    const long before = seam_live_objects();
    deliver(frame802(to_us, 3 + 2, {0x60, 0x60, 0x03, 'h', 'i'}, 4));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<u8>{'h', 'i'}));

    struct {
        int length_field;
        std::vector<u8> body;
        const char *why;
    } drops[] = {
        {2, {0x60, 0x60}, "shorter than the LLC header"},
        {2, {0x60, 0x60, 0x03, 'x'}, "length below the header"},
        {40, {0x60, 0x60, 0x03, 'x'}, "length beyond the frame"},
        {4, {0x61, 0x60, 0x03, 'x'}, "no SAP open"},
        {4, {0x00, 0x60, 0x03, 'x'}, "DSAP 0 without a station handler"},
    };
    for (auto &d : drops)
        deliver(frame802(to_us, d.length_field, d.body));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(seam_live_objects(), before) << "every dropped frame was freed";
    llc_sap_put(sap);
}

TEST_F(Llc, frames_for_other_hosts_are_dropped)
{
    llc_sap *sap = llc_sap_open(0x62, sap_rx);
    const u8 other[6] = {0x02, 0, 0, 0, 0, 7};
    deliver(frame802(other, 4, {0x62, 0x62, 0x03, 'x'}));
    EXPECT_TRUE(got.empty());
    llc_sap_put(sap);
}

TEST_F(Llc, ui_send_carries_the_802_3_length_and_our_sap)
{
    llc_sap *sap = llc_sap_open(0x42 + 0x20, sap_rx);
    skbuff *skb = linear(5, 64);
    skb->dev = dev;
    const u8 dst[6] = {0x02, 0, 0, 0, 0, 5};
    EXPECT_EQ(llc_build_and_send_ui_pkt(sap, skb, dst, 0x42), 0);
    net_tx_softirq(nullptr);
    ASSERT_EQ(sent.size(), 1u);
    const u8 *f = sent[0]->data;
    EXPECT_EQ(memcmp(f, dst, 6), 0);
    EXPECT_EQ((f[12] << 8) | f[13], 3 + 5) << "LLC header plus payload";
    EXPECT_EQ(f[14], 0x42);
    EXPECT_EQ(f[15], 0x62);
    EXPECT_EQ(f[16], 0x03);
    llc_sap_put(sap);
}

TEST_F(Llc, snap_clients_are_found_by_their_five_bytes)
{
    static bool snap_up;
    if (!snap_up) {
        snap_up = true;
        ASSERT_EQ(snap_init(), 0);
    }
    const u8 id[5] = {0x00, 0x00, 0x0c, 0x20, 0x00};
    datalink_client *c = register_snap_client(id, sap_rx);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(register_snap_client(id, sap_rx), nullptr);
    deliver(frame802(to_us, 3 + 5 + 1, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x00, 'z'}));
    deliver(frame802(to_us, 3 + 5 + 1, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x01, 'z'}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<u8>{'z'}));
    unregister_snap_client(c);
}

TEST_F(Llc, bpdus_go_to_the_spanning_tree_and_garp_frames_to_their_application)
{
    const stp_proto stp = {{0, 0, 0, 0, 0, 0}, stp_rx, nullptr};
    const stp_proto gvrp = {{0x01, 0x80, 0xC2, 0x00, 0x00, 0x21}, stp_rx, nullptr};
    const stp_proto outside = {{0x01, 0x80, 0xC2, 0x00, 0x00, 0x31}, stp_rx, nullptr};
    EXPECT_EQ(stp_proto_register(&outside), -EINVAL) << "no slot past the GARP range";
    ASSERT_EQ(stp_proto_register(&stp), 0);
    const u8 bridges[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};
    const u8 gvrp_addr[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x21};
    deliver(frame802(bridges, 3 + 4, {0x42, 0x42, 0x03, 0, 0, 0, 0}));
    deliver(frame802(bridges, 3 + 4, {0x42, 0x42, 0x13, 0, 0, 0, 0}));
    deliver(frame802(gvrp_addr, 3 + 4, {0x42, 0x42, 0x03, 0, 0, 0, 0}));
    ASSERT_EQ(stp_got.size(), 1u) << "control 0x13 and an unregistered GARP address are dropped";
    EXPECT_EQ(stp_got[0], &stp);
    ASSERT_EQ(stp_proto_register(&gvrp), 0);
    deliver(frame802(gvrp_addr, 3 + 4, {0x42, 0x42, 0x03, 0, 0, 0, 0}));
    ASSERT_EQ(stp_got.size(), 2u);
    EXPECT_EQ(stp_got[1], &gvrp);
    stp_proto_unregister(&gvrp);
    stp_proto_unregister(&stp);
    // The SAP went with the last registration and opens again.
    ASSERT_EQ(stp_proto_register(&stp), 0);
    stp_proto_unregister(&stp);
}

} // namespace
