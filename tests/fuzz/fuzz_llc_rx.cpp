// 802.3 frames of arbitrary bytes, split over linear part and fragments,
// through LLC reception with an open SAP, a SNAP client, the spanning-tree
// demultiplexer and, when asked, a station handler and a GARP application.
// A model computed from the frame bytes says which receiver, if any, gets
// the frame and with which payload; every frame is freed once.
#include "fuzz_skb.h"
#include "fuzz_neigh_seeds.h"
#include "seam.h"
#include <net/llc.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <morvu/netdevice.h>
#include <morvu/errno.h>

namespace {

using namespace std::string_view_literals;

// flags, GARP address byte, linear length, then the frame.
#define US "\x02\x00\x00\x00\x00\x01"
#define SRC "\x02\x00\x00\x00\x00\x09"
#define BRIDGES "\x01\x80\xc2\x00\x00\x00"
#define GVRP "\x01\x80\xc2\x00\x00\x21"
const std::string_view seeds[] = {
    "\x00\x00\x00" US SRC "\x00\x05\x60\x60\x03hi\x00\x00\x00\x00"sv,          // UI with 4 bytes of padding
    "\x00\x00\x10" US SRC "\x00\x06\x60\x60\x00\x00hi"sv,                      // 4-byte I-frame header, split
    "\x00\x00\x00" US SRC "\x00\x02\x60\x60\x03x"sv,                           // length below the header
    "\x00\x00\x00" US SRC "\x00\x28\x60\x60\x03x"sv,                           // length past the frame
    "\x00\x00\x00" US SRC "\x00\x04\x60\x60"sv,                                // shorter than the header
    "\x00\x00\x00" US SRC "\x00\x04\x00\x60\x03x"sv,                           // DSAP 0, no station handler
    "\x01\x00\x00" US SRC "\x00\x04\x00\x60\x03x"sv,                           // DSAP 0 to the station
    "\x00\x00\x00" US SRC "\x00\x09\xaa\xaa\x03\x00\x00\x0c\x20\x00z"sv,       // SNAP client
    "\x00\x00\x00" US SRC "\x00\x09\xaa\xaa\x03\x00\x00\x0c\x20\x01z"sv,       // SNAP, no client
    "\x00\x00\x00" BRIDGES SRC "\x00\x07\x42\x42\x03\x00\x00\x00\x00"sv,       // BPDU
    "\x00\x00\x00" BRIDGES SRC "\x00\x07\x42\x42\x13\x00\x00\x00\x00"sv,       // control 0x13
    "\x00\x00\x00" GVRP SRC "\x00\x07\x42\x42\x03\x00\x00\x00\x00"sv,          // no GARP application
    "\x02\x21\x00" GVRP SRC "\x00\x07\x42\x42\x03\x00\x00\x00\x00"sv,          // GVRP registered
    "\x02\x31\x00" BRIDGES SRC "\x00\x07\x42\x42\x03\x00\x00\x00\x00"sv,       // group address out of range
    "\x00\x00\x00\x02\x00\x00\x00\x00\x07" SRC "\x00\x04\x60\x60\x03x"sv,      // another host's frame
    "\x00\x00\x00" US SRC "\x00\x04\xff\xff\x03x"sv,                           // raw 802.3
    "\x00\x00\x00" US SRC "\xff\xff\x60\x60\x03x"sv,
};

enum who { NOBODY, SAP, SNAP_CLIENT, STATION, STP, GARP };
struct delivery {
    who to = NOBODY;
    std::vector<u8> payload;
};
delivery got;
int deliveries;

void take(who to, skbuff *skb)
{
    deliveries++;
    got.to = to;
    got.payload.assign(skb->len, 0);
    if (skb->len && skb_copy_bits(skb, 0, got.payload.data(), (int)skb->len))
        abort();
    kfree_skb(skb);
}

int sap_rx(skbuff *skb, net_device *, ptype_handler *, net_device *) { return take(SAP, skb), 0; }
int snap_rx(skbuff *skb, net_device *, ptype_handler *, net_device *) { return take(SNAP_CLIENT, skb), 0; }
void station_rx(skbuff *skb) { take(STATION, skb); }
void stp_rx(const stp_proto *p, skbuff *skb, net_device *) { take(p->group_address[5] ? GARP : STP, skb); }

constexpr u8 open_sap = 0x60;
const u8 snap_id[5] = {0x00, 0x00, 0x0c, 0x20, 0x00};
const stp_proto stp = {{0, 0, 0, 0, 0, 0}, stp_rx, nullptr};
const u8 our_mac[6] = {0x02, 0, 0, 0, 0, 1};

net_device *start()
{
    static net_device *dev;
    if (dev)
        return dev;
    fuzz_skb_memory();
    dev = alloc_netdev_mqs(0, "fz%d", NET_NAME_ENUM, ether_setup, 1, 1);
    if (!dev)
        abort();
    memcpy(dev->dev_addr, our_mac, 6);
    dev->flags |= IFF_UP;
    dev->state |= 1ul << __LINK_STATE_START;
    if (!llc_sap_open(open_sap, sap_rx) || llc_sap_open(open_sap, sap_rx))
        abort(); // the second open of a SAP fails
    if (snap_init() || !register_snap_client(snap_id, snap_rx) || stp_proto_register(&stp))
        abort();
    return dev;
}

// What the frame should do, from its bytes alone.
delivery expect(const u8 *f, size_t n, bool station, int garp_byte)
{
    delivery d;
    if (n < ETH_HLEN)
        return d;
    const bool multicast = f[0] & 1;
    if (!multicast && memcmp(f, our_mac, 6))
        return d;
    const unsigned int len_field = (unsigned int)f[12] << 8 | f[13];
    if (len_field >= ETH_P_802_3_MIN || (n >= ETH_HLEN + 2 && f[14] == 0xff && f[15] == 0xff))
        return d; // not 802.2: never handed to LLC
    const u8 *llc = f + ETH_HLEN;
    const size_t rest = n - ETH_HLEN;
    if (rest < 3)
        return d;
    const unsigned int llc_len = (llc[2] & 3) == 3 ? 3 : 4;
    if (rest < llc_len || len_field < llc_len || len_field > rest)
        return d;
    const u8 *payload = llc + llc_len;
    const size_t plen = len_field - llc_len;
    who to = NOBODY;
    size_t skip = 0;
    switch (llc[0]) {
    case 0x00:
        to = station ? STATION : NOBODY;
        break;
    case open_sap:
        to = SAP;
        break;
    case LLC_SAP_SNAP:
        if (plen >= 5 && !memcmp(payload, snap_id, 5)) {
            to = SNAP_CLIENT;
            skip = 5;
        }
        break;
    case LLC_SAP_BSPAN:
        if (llc[1] != LLC_SAP_BSPAN || llc[2] != LLC_UI_CONTROL)
            break;
        if (f[5] >= 0x20 && f[5] <= 0x2f) {
            static const u8 prefix[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
            if (garp_byte == f[5] && !memcmp(f, prefix, 5))
                to = GARP;
        } else {
            to = STP;
        }
        break;
    default:
        break;
    }
    if (to == NOBODY)
        return d;
    d.to = to;
    d.payload.assign(payload + skip, payload + plen);
    return d;
}

int one_frame(const uint8_t *data, size_t size)
{
    net_device *dev = start();
    if (size < 3 || size > 4096)
        return 0;
    const bool station = data[0] & 1;
    const bool garp = data[0] & 2;
    const u8 garp_byte = data[1];
    // The driver hands over at least the Ethernet header in the linear part.
    size_t linear = data[2] < ETH_HLEN ? ETH_HLEN : data[2];
    const uint8_t *f = data + 3;
    const size_t n = size - 3;

    const stp_proto app = {{0x01, 0x80, 0xc2, 0x00, 0x00, garp_byte}, stp_rx, nullptr};
    bool app_on = false;
    if (garp) {
        const int err = stp_proto_register(&app);
        const bool in_range = garp_byte >= 0x20 && garp_byte <= 0x2f;
        if (err != (in_range ? 0 : -EINVAL))
            abort();
        app_on = !err;
    }
    if (station)
        llc_set_station_handler(station_rx);

    const long live = seam_live_objects();
    const delivery want = expect(f, n, station, app_on ? garp_byte : -1);
    got = {};
    deliveries = 0;
    skbuff *skb = fuzz_skb_from(f, n, 32, linear, 64 + (data[0] >> 2));
    skb->protocol = eth_type_trans(skb, dev);
    if (skb->protocol == cpu_to_be16(ETH_P_802_2)) {
        if (llc_frame_rcv(skb, dev, nullptr, dev) != 0)
            abort();
    } else {
        kfree_skb(skb);
    }
    if (deliveries > 1 || got.to != want.to || got.payload != want.payload)
        abort();
    if (seam_live_objects() != live)
        abort(); // dropped and delivered frames alike were freed

    if (station)
        llc_set_station_handler(nullptr);
    if (app_on)
        stp_proto_unregister(&app);
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_frame);
    return one_frame(data, size);
}
