// 802.2 on the machine: frames written whole on the far end of a ktnet
// pair arrive on the near end, where a SAP, the station hook and a GARP
// application of the spanning-tree demultiplexer wait for them; and a UI
// frame sent from the near end is read back on the far one.
#include <morvu/ktest.h>
#include <net/llc.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/rtnetlink.h>
#include <morvu/byteorder.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv6.h"

namespace {

constexpr u8 TEST_SAP = 0x60;

net_device *near, *far;
int arrived;             // 802.2 frames seen on the near end
int sap_seen, station_seen, garp_seen;
unsigned int last_len;
u8 last_data[16];
u8 sent_frame[64];
unsigned int sent_len;

void note(skbuff *skb)
{
    last_len = skb->len;
    memcpy(last_data, skb->data, min(skb->len, (unsigned int)sizeof(last_data)));
}

int sap_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    sap_seen++;
    note(skb);
    kfree_skb(skb);
    return 0;
}

void station_rx(skbuff *skb)
{
    station_seen++;
    kfree_skb(skb);
}

void garp_rx(const stp_proto *, skbuff *skb, net_device *)
{
    garp_seen++;
    kfree_skb(skb);
}

constexpr stp_proto garp_app = {.group_address = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x21}, .rcv = garp_rx, .data = nullptr};

int near_tap_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    arrived++;
    kfree_skb(skb);
    return 0;
}

int far_tap_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    const u8 *mac = skb_mac_header(skb);
    const unsigned int len = skb->len + (unsigned int)(skb->data - mac);
    if (len <= sizeof(sent_frame)) {
        memcpy(sent_frame, mac, len);
        sent_len = len;
    }
    kfree_skb(skb);
    return 0;
}

constinit ptype_handler near_tap{}, far_tap{};

// Writes dst, the far end's address, the 802.3 length and body onto the
// wire from the far end and waits until the near end has it.
bool inject(const u8 *dst, u16 length, const u8 *body, unsigned int n)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + n, GFP_KERNEL);
    if (!skb)
        return false;
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, ETH_HLEN + n));
    memcpy(p, dst, ETH_ALEN);
    memcpy(p + ETH_ALEN, far->dev_addr, ETH_ALEN);
    put_unaligned_be16(length, p + 12);
    memcpy(p + ETH_HLEN, body, n);
    skb_reset_mac_header(skb);
    skb->dev = far;
    const int before = arrived;
    (void)dev_queue_xmit(skb);
    for (int i = 0; i < 50 && arrived == before; i++)
        msleep(2);
    return arrived != before;
}

bool setup()
{
    if (!ktnet_pair(&near, &far))
        return false;
    // The pair has the Ethernet shape but no header operations of its own.
    near->header_ops = &eth_header_ops;
    rtnl_lock();
    const int e1 = dev_open(near, nullptr), e2 = dev_open(far, nullptr);
    rtnl_unlock();
    near_tap = {};
    near_tap.type = cpu_to_be16(ETH_P_802_2);
    near_tap.dev = near;
    near_tap.func = near_tap_rx;
    far_tap = near_tap;
    far_tap.dev = far;
    far_tap.func = far_tap_rx;
    dev_add_pack(&near_tap);
    dev_add_pack(&far_tap);
    arrived = sap_seen = station_seen = garp_seen = 0;
    return !e1 && !e2;
}

void teardown()
{
    dev_remove_pack(&near_tap);
    dev_remove_pack(&far_tap);
    ktnet_unregister(near);
    ktnet_unregister(far);
}

} // namespace

// Which client each frame reaches: headers too short for their LLC
// header are dropped, Ethernet padding is cut to the 802.3 length, DSAP 0
// needs the station hook.
KTEST(llc, frames_reach_the_sap_of_their_dsap_or_nothing)
{
    ktest::ipv6_quiet quiet;
    KT_ASSERT(setup());
    llc_sap *sap = llc_sap_open(TEST_SAP, sap_rx);
    KT_ASSERT(sap);
    KT_EXPECT(llc_sap_open(TEST_SAP, sap_rx) == nullptr); // one SAP per value

    struct {
        const char *what;
        u16 length;
        u8 body[12];
        unsigned int n;
        int sap, station;
        unsigned int len; // what the SAP gets
    } cases[] = {
        {"UI with 4 bytes of padding", 3 + 5, {TEST_SAP, 0x02, 0x03, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0}, 12, 1, 0, 5},
        {"UI, no payload", 3, {TEST_SAP, 0x02, 0x03}, 3, 1, 0, 0},
        {"length below the header", 2, {TEST_SAP, 0x02, 0x03, 0, 0, 0}, 6, 0, 0, 0},
        {"frame below the header", 2, {TEST_SAP, 0x02}, 2, 0, 0, 0},
        {"length past the frame", 3 + 20, {TEST_SAP, 0x02, 0x03, 1, 2, 3}, 6, 0, 0, 0},
        {"DSAP 0, no station hook", 3, {0x00, 0x02, 0x03}, 3, 0, 0, 0},
        {"DSAP without a SAP", 3, {0x62, 0x02, 0x03}, 3, 0, 0, 0},
    };
    for (const auto &c : cases) {
        const int s0 = sap_seen, t0 = station_seen;
        KT_ASSERT(inject(near->dev_addr, c.length, c.body, c.n));
        KT_EXPECT_EQ(sap_seen - s0, c.sap);
        KT_EXPECT_EQ(station_seen - t0, c.station);
        if (c.sap && sap_seen > s0) {
            KT_EXPECT_EQ(last_len, c.len);
            KT_EXPECT(!memcmp(last_data, c.body + 3, c.len));
        }
    }
    llc_set_station_handler(station_rx);
    const u8 to_station[3] = {0x00, 0x02, 0x03};
    KT_ASSERT(inject(near->dev_addr, 3, to_station, 3));
    KT_EXPECT_EQ(station_seen, 1);
    llc_set_station_handler(nullptr);

    // A frame for another station is not ours.
    u8 other[ETH_ALEN];
    memcpy(other, near->dev_addr, ETH_ALEN);
    other[5] ^= 0x01;
    const int s0 = sap_seen;
    (void)inject(other, 3, cases[1].body, 3);
    KT_EXPECT_EQ(sap_seen, s0);

    // A UI frame from the SAP: 802.3 length 3 + payload, the SAPs and 0x03.
    skbuff *skb = alloc_skb(64 + 4, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve(skb, 64);
    memcpy(skb_put(skb, 4), "bpdu", 4);
    skb->dev = near;
    sent_len = 0;
    KT_EXPECT_EQ(llc_build_and_send_ui_pkt(sap, skb, far->dev_addr, LLC_SAP_BSPAN), 0);
    for (int i = 0; i < 50 && !sent_len; i++)
        msleep(2);
    KT_ASSERT_EQ(sent_len, (unsigned int)ETH_HLEN + 3 + 4);
    KT_EXPECT(!memcmp(sent_frame, far->dev_addr, ETH_ALEN));
    KT_EXPECT(!memcmp(sent_frame + ETH_ALEN, near->dev_addr, ETH_ALEN));
    KT_EXPECT_EQ(get_unaligned_be16(sent_frame + 12), 3 + 4);
    const u8 head[3] = {LLC_SAP_BSPAN, TEST_SAP, LLC_UI_CONTROL};
    KT_EXPECT(!memcmp(sent_frame + ETH_HLEN, head, 3));
    KT_EXPECT(!memcmp(sent_frame + ETH_HLEN + 3, "bpdu", 4));

    llc_sap_put(sap);
    KT_EXPECT(llc_sap_find(TEST_SAP) == nullptr);
    teardown();
}

// SAP 0x42 by group address: a GARP application gets UI frames to its
// address and nothing else; its address must lie in the GARP range.
KTEST(llc, spanning_tree_sap_demultiplexes_by_group_address)
{
    ktest::ipv6_quiet quiet;
    KT_ASSERT(setup());
    const u8 garp21[ETH_ALEN] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x21};
    const u8 garp22[ETH_ALEN] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x22};
    const u8 ui[3] = {LLC_SAP_BSPAN, LLC_SAP_BSPAN, LLC_UI_CONTROL};
    const u8 ctl13[3] = {LLC_SAP_BSPAN, LLC_SAP_BSPAN, 0x13};

    KT_ASSERT(inject(garp21, 3, ui, 3)); // no application yet
    KT_EXPECT_EQ(garp_seen, 0);

    constexpr stp_proto outside = {.group_address = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x30}, .rcv = garp_rx, .data = nullptr};
    KT_EXPECT_EQ(stp_proto_register(&outside), -EINVAL);
    KT_ASSERT_EQ(stp_proto_register(&garp_app), 0);
    KT_ASSERT(inject(garp21, 3, ui, 3));
    KT_EXPECT_EQ(garp_seen, 1);
    KT_ASSERT(inject(garp21, 3, ctl13, 3)); // not UI
    KT_ASSERT(inject(garp22, 3, ui, 3));    // nobody's slot
    KT_EXPECT_EQ(garp_seen, 1);
    stp_proto_unregister(&garp_app);
    KT_ASSERT(inject(garp21, 3, ui, 3));
    KT_EXPECT_EQ(garp_seen, 1);
    // The bridge's own registration keeps the SAP open.
    llc_sap *stp_sap = llc_sap_find(LLC_SAP_BSPAN);
    KT_EXPECT(stp_sap != nullptr);
    if (stp_sap)
        llc_sap_put(stp_sap);
    teardown();
}
