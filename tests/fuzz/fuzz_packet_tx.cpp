// User frames through the raw, cooked and old-type sends, with and without
// the virtio network header (raw), with any destination record and VLAN tags
// spliced in, to a device that takes or drops them: every send is refused
// with a listed error (always when the device dropped it) or sent as one
// frame (segments when it asks for segmentation) no longer than the
// device allows, the sends read nothing past the user's buffers (frame
// and address each fill their own allocation), and every buffer is freed.
// The fourth socket kind is a transmit ring of any frame version: frames
// of any length and offsets, requested or not, sent with and without the
// virtio header, loss tolerance and send offsets: the send gives a listed
// error or a byte count, no frame is left being sent, every frame the
// device saw fits the frame and the device, and the charges come back.
#include "fuzz_packet.h"
#include <morvu/errno.h>

namespace {

bool listed(int err)
{
    switch (err) {
    case -EINVAL: case -ENXIO: case -ENETDOWN: case -EMSGSIZE: case -EFAULT: case -ENOBUFS:
    case -EPROTONOSUPPORT: case -ENODEV: case -ENOTCONN: case -EAGAIN: case -ENOMEM:
        return true;
    default:
        return false;
    }
}

void put16(uint8_t *p, size_t room, size_t at, u16 v_net)
{
    if (at + 2 <= room)
        memcpy(p + at, &v_net, 2);
}

constexpr unsigned int RING_FRAMES = 4, RING_FRAME = 3072;

int ring_send_one(const uint8_t *data, size_t size)
{
    net_device *dev = fuzz_packet::start();
    if (size < 2)
        return 1;
    const bool vnet = data[0] & 4, loss = data[0] & 8, dgram = data[0] & 64, has_off = data[0] & 128;
    const int version = (data[0] >> 4) % 3;
    fuzz_packet::refuse = data[1] & 0x80;
    const unsigned int requested = data[1] & 0xf;
    data += 2;
    size -= 2;

    int ret;
    {
        fuzz_packet::sock_handle h(dgram ? SOCK_DGRAM : SOCK_RAW_TYPE, 0);
        sock *sk = h.so.sk;
        packet_socket *po = pkt_sk(sk);
        const int on = 1;
        auto set = [&](int opt, const void *v, unsigned int len) {
            if (h.so.ops->setsockopt(&h.so, SOL_PACKET, opt, sockopt_kernel(v), len))
                abort();
        };
        set(PACKET_VERSION, &version, 4);
        if (vnet && !dgram)
            set(PACKET_VNET_HDR, &on, 4);
        if (loss)
            set(PACKET_LOSS, &on, 4);
        if (has_off)
            set(PACKET_TX_HAS_OFF, &on, 4);
        // Frames of 3072 bytes: every other one crosses a page.
        const ring_request req = {2 * 4096, 2, RING_FRAME, RING_FRAMES, 0, 0, 0};
        set(PACKET_TX_RING, &req, version == TPACKET_V3 ? sizeof req : 16);
        packet_address a = {};
        a.sll_family = AF_PACKET;
        a.sll_protocol = cpu_to_be16(ETH_P_IP);
        a.sll_ifindex = dev->ifindex;
        a.sll_halen = 6;
        memset(a.sll_addr, 0xff, 6);

        // Each frame: its header from the input, then data; status 1 when asked.
        size_t at = 0;
        for (unsigned int f = 0; f < RING_FRAMES; f++) {
            char *frame = static_cast<char *>(packet_ring_frame(&po->tx_ring, f));
            const size_t n = size - at < RING_FRAME ? size - at : RING_FRAME;
            memcpy(frame, data + at, n);
            at += n;
            const u32 status = requested & (1u << f) ? TP_STATUS_SEND_REQUEST : TP_STATUS_AVAILABLE;
            frame_status_set(po, frame, status);
        }

        msg_header m = {};
        m.msg_name = &a;
        m.msg_namelen = sizeof a;
        m.msg_flags = MSG_DONTWAIT_FLAG;
        const unsigned long sent_before = fuzz_packet::sent;
        const int wmem_before = (int)refcount_read(&sk->sk_wmem_alloc);
        ret = h.so.ops->sendmsg(&h.so, &m, 0);
        const unsigned long frames = fuzz_packet::sent - sent_before;
        if (ret < 0 && !listed(ret))
            abort();
        if (frames > RING_FRAMES || (ret > 0 && !frames && !vnet))
            abort();
        // The largest frame: the data room of a frame, a cooked send's link
        // header in front, and without the virtio header the MTU bound.
        unsigned int most = RING_FRAME - (po->tp_hdrlen - sizeof(packet_address)) + (dgram ? ETH_HLEN : 0);
        if (!po->has_vnet_hdr && most > dev->mtu + ETH_HLEN + VLAN_HLEN)
            most = dev->mtu + ETH_HLEN + VLAN_HLEN;
        if (frames && fuzz_packet::sent_len > most)
            abort();
        for (unsigned int f = 0; f < RING_FRAMES; f++) {
            const u32 st = frame_status_get(po, packet_ring_frame(&po->tx_ring, f));
            if (st != TP_STATUS_AVAILABLE && st != TP_STATUS_SEND_REQUEST && st != TP_STATUS_WRONG_FORMAT)
                abort();
        }
        if (atomic_read(&po->tx_ring.pending) || (int)refcount_read(&sk->sk_wmem_alloc) != wmem_before)
            abort();
    }
    return ret;
}

// One send; its result, or 1 for an input too short to say what to send.
int send_one(const uint8_t *data, size_t size)
{
    net_device *dev = fuzz_packet::start();
    if (size < 4)
        return 1;
    if ((data[0] & 3) == 3)
        return ring_send_one(data, size);
    static const short types[] = {SOCK_RAW_TYPE, SOCK_DGRAM, SOCK_PACKET_TYPE};
    const short type = types[data[0] & 3];
    const bool vnet = data[0] & 4 && type == SOCK_RAW_TYPE; // the header option is raw-only
    const bool bound = data[0] & 8; // send without a name on a bound socket
    const bool bypass = data[0] & 16;
    const unsigned int vlan = data[0] >> 5; // tags to splice in after the addresses
    const int namelen = (data[1] & 0x7f) % 41;
    fuzz_packet::refuse = data[1] & 0x80;
    const u16 proto = (u16)(data[2] << 8 | data[3]);
    data += 4;
    size -= 4;

    // The destination record: the test device by index or by name.
    const int nlen = bound ? 0 : namelen;
    auto *name = static_cast<uint8_t *>(malloc(nlen ? (size_t)nlen : 1));
    memset(name, 0, (size_t)nlen);
    if (type == SOCK_PACKET_TYPE) {
        device_name_address a = {AF_PACKET, "pk0", cpu_to_be16(proto)};
        memcpy(name, &a, (size_t)nlen < sizeof a ? (size_t)nlen : sizeof a);
    } else {
        packet_address a = {};
        a.sll_family = AF_PACKET;
        a.sll_protocol = cpu_to_be16(proto);
        a.sll_ifindex = dev->ifindex;
        a.sll_halen = (u8)(size ? data[0] % 12 : 6);
        memcpy(a.sll_addr, "\xff\xff\xff\xff\xff\xff", 6);
        memcpy(name, &a, (size_t)nlen < sizeof a ? (size_t)nlen : sizeof a);
    }

    // The user's buffer, its bytes the rest of the input.
    auto *buf = static_cast<uint8_t *>(malloc(size ? size : 1));
    memcpy(buf, data, size);
    const size_t frame_at = vnet ? sizeof(virtio_net_header) : 0;
    const size_t link = type == SOCK_DGRAM ? 0 : ETH_HLEN - 2;
    for (unsigned int t = 0; t < vlan; t++)
        put16(buf, size, frame_at + link + 4 * t, cpu_to_be16(t & 1 ? ETH_P_8021AD : ETH_P_8021Q));

    int ret;
    {
        fuzz_packet::sock_handle h(type, 0);
        sock *sk = h.so.sk;
        if (vnet) {
            const int on = 1;
            if (h.so.ops->setsockopt(&h.so, SOL_PACKET, PACKET_VNET_HDR, sockopt_kernel(&on), sizeof on))
                abort();
        }
        if (bypass && type != SOCK_PACKET_TYPE) {
            const int on = 1;
            if (h.so.ops->setsockopt(&h.so, SOL_PACKET, PACKET_QDISC_BYPASS, sockopt_kernel(&on), sizeof on))
                abort();
        }
        if (bound) {
            if (type == SOCK_PACKET_TYPE) {
                device_name_address a = {AF_PACKET, "pk0", cpu_to_be16(proto)};
                // The old bind takes the 16-byte address, without the protocol.
                if (h.so.ops->bind(&h.so, &a, 16))
                    abort();
            } else {
                packet_address a = {};
                a.sll_family = AF_PACKET;
                a.sll_protocol = cpu_to_be16(proto);
                a.sll_ifindex = dev->ifindex;
                if (h.so.ops->bind(&h.so, &a, sizeof a))
                    abort();
            }
        }

        msg_header m = {};
        m.msg_name = nlen ? name : nullptr;
        m.msg_namelen = nlen;
        kvec v = {buf, size};
        iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, size);
        m.msg_flags = MSG_DONTWAIT_FLAG;

        const unsigned long sent_before = fuzz_packet::sent;
        const int wmem_before = (int)refcount_read(&sk->sk_wmem_alloc);
        ret = h.so.ops->sendmsg(&h.so, &m, size);
        const unsigned long frames = fuzz_packet::sent - sent_before;
        if (ret < 0) {
            if (!listed(ret) || frames)
                abort();
        } else if (fuzz_packet::refuse) {
            // A frame the device dropped is not reported as sent.
            abort();
        } else {
            if ((size_t)ret != size)
                abort();
            virtio_net_header hdr = {};
            if (vnet)
                memcpy(&hdr, buf, sizeof hdr);
            const bool segmented = vnet && hdr.gso_type != VIRTIO_NET_HDR_GSO_NONE;
            // A cooked send gains the link header; the largest frame is
            // a tagged one of the MTU.
            const unsigned int most = dev->mtu + dev->hard_header_len + VLAN_HLEN;
            if (!frames || (!segmented && (frames != 1 || fuzz_packet::sent_len > most)))
                abort();
        }
        // The sent or refused buffer has been given back to the socket.
        if ((int)refcount_read(&sk->sk_wmem_alloc) != wmem_before)
            abort();
    }
    free(buf);
    free(name);
    return ret;
}

// An input: the control bytes (raw with the header, name of 20 bytes, IPv4),
// then the header if asked, then the frame of len bytes.
std::vector<uint8_t> input(u8 ctl, const virtio_net_header *hdr, size_t len, u16 ether_type, bool refused = false)
{
    std::vector<uint8_t> in = {ctl, (u8)(20 | (refused ? 0x80 : 0)), 0x08, 0x00};
    if (hdr) {
        const auto *p = reinterpret_cast<const uint8_t *>(hdr);
        in.insert(in.end(), p, p + sizeof *hdr);
    }
    const size_t frame = in.size();
    in.resize(frame + len, 0x5a);
    if (len >= ETH_HLEN) {
        in[frame + 12] = (u8)(ether_type >> 8);
        in[frame + 13] = (u8)ether_type;
    }
    return in;
}

// Damaged and boundary sends with the result each must give.
void run_table_once()
{
    static bool ran;
    if (ran)
        return;
    ran = true;
    constexpr u8 RAW_VNET = 4, RAW = 0, OLD = 2;
    const virtio_net_header gso_two = {0, 2, 0, 1400, 0, 0};
    const virtio_net_header hdr_past = {0, 0, 1000, 0, 0, 0};
    const virtio_net_header csum_past = {VIRTIO_NET_HDR_F_NEEDS_CSUM, 0, 0, 0, 50, 16};
    const virtio_net_header gso_no_size = {0, VIRTIO_NET_HDR_GSO_TCPV4, 54, 0, 0, 0};
    const virtio_net_header plain = {};
    const struct {
        std::vector<uint8_t> in;
        int want;
    } table[] = {
        {input(RAW_VNET, &gso_two, 60, ETH_P_IP), -EINVAL},
        {input(RAW_VNET, &hdr_past, 60, ETH_P_IP), -EINVAL},
        {input(RAW_VNET, &csum_past, 60, ETH_P_IP), -EINVAL},
        {input(RAW_VNET, &gso_no_size, 60, ETH_P_IP), -EINVAL},
        {input(RAW_VNET, &plain, 60, ETH_P_IP), 70},
        {input(RAW_VNET, nullptr, 6, ETH_P_IP), -EINVAL}, // shorter than the header
        // A frame of the MTU plus a tag passes only when it is tagged.
        {input(RAW, nullptr, 1500 + ETH_HLEN + VLAN_HLEN, ETH_P_8021Q), 1518},
        {input(RAW, nullptr, 1500 + ETH_HLEN + VLAN_HLEN, ETH_P_IP), -EMSGSIZE},
        {input(RAW, nullptr, 1500 + ETH_HLEN + VLAN_HLEN + 1, ETH_P_8021Q), -EMSGSIZE},
        {input(OLD, nullptr, 1500 + ETH_HLEN + VLAN_HLEN, ETH_P_8021Q), 1518},
        {input(OLD, nullptr, 1500 + ETH_HLEN + 1, ETH_P_IP), -EMSGSIZE},
        // A frame the device drops is an error on every kind of send.
        {input(RAW, nullptr, 60, ETH_P_IP, true), -ENOBUFS},
        {input(1, nullptr, 60, ETH_P_IP, true), -ENOBUFS},
        {input(OLD, nullptr, 60, ETH_P_IP, true), -ENOBUFS},
        {input(OLD, nullptr, 60, ETH_P_IP), 60},
    };
    for (const auto &t : table)
        if (send_one(t.in.data(), t.in.size()) != t.want)
            abort();

    // Transmit rings of version 2: one requested 60-byte frame; one too
    // long (wrong format, or skipped with loss tolerance before a good one).
    auto ring_input = [](u8 ctl, u8 requested, std::vector<std::pair<u32, u16>> frames) {
        std::vector<uint8_t> in = {ctl, requested};
        for (auto [len, type] : frames) {
            std::vector<uint8_t> f(RING_FRAME, 0);
            memcpy(f.data() + 4, &len, 4);
            f[32 + 12] = (u8)(type >> 8);
            f[32 + 13] = (u8)type;
            in.insert(in.end(), f.begin(), f.end());
        }
        return in;
    };
    constexpr u8 RING_V2 = 3 | 1 << 4, LOSS = 8;
    const struct {
        std::vector<uint8_t> in;
        int want;
    } rings[] = {
        {ring_input(RING_V2, 1, {{60, ETH_P_IP}}), 60},
        {ring_input(RING_V2, 1, {{1600, ETH_P_IP}}), -EMSGSIZE},
        {ring_input(RING_V2, 1, {{0x80000010u, ETH_P_IP}}), -EMSGSIZE},
        {ring_input(RING_V2 | LOSS, 3, {{1600, ETH_P_IP}, {60, ETH_P_IP}}), 60},
        {ring_input(RING_V2, 0, {{60, ETH_P_IP}}), 0},
    };
    for (const auto &t : rings)
        if (send_one(t.in.data(), t.in.size()) != t.want)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run_table_once();
    (void)send_one(data, size);
    return 0;
}
