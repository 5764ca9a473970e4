// Level-263 options with any number (0 to 31), length (0 to 300) and
// bytes on raw and cooked packet sockets, bound or not, each followed by a
// read-back with any buffer length, on a socket of any frame version: every
// result is 0 or a listed error, a ring request that is taken leaves a
// ring whose geometry adds up (and fits its allocation),
// no option reads past the length it was given (the value lies at the end
// of its own allocation), a refused write leaves the socket's settings as
// they were, and a read never writes past its buffer or reports more than
// it was given.
#include "fuzz_packet.h"
#include <morvu/errno.h>

namespace {

bool listed(int err)
{
    switch (err) {
    case 0: case -EINVAL: case -ENOPROTOOPT: case -EFAULT: case -ENODEV: case -ENOBUFS: case -ENOMEM:
    case -EALREADY: case -ENOSPC: case -EPERM: case -EOPNOTSUPP: case -EADDRNOTAVAIL: case -EBUSY:
        return true;
    default:
        return false;
    }
}

// What the options may change.
struct settings {
    unsigned long flags;
    int copy_thresh;
    unsigned int has_vnet_hdr, tp_loss, tp_tx_has_off;
    unsigned int tp_version, tp_reserve, tp_tstamp;
    int (*xmit)(skbuff *);
    u8 ignore_outgoing;
    u32 receive_type_mask;
    fanout_group *fanout;
    rollover_state *rollover;
    packet_membership *mclist;
    int mc_count;
    unsigned int running;
    char **rx_pg_vec, **tx_pg_vec;
    unsigned int tp_hdrlen_if_ring;
    bool operator==(const settings &) const = default;
};

settings read_settings(const packet_socket *po)
{
    return {po->flags, po->copy_thresh, po->has_vnet_hdr, po->tp_loss, po->tp_tx_has_off, po->tp_version,
            po->tp_reserve, po->tp_tstamp, po->xmit, po->prot_hook.ignore_outgoing, po->receive_type_mask,
            po->fanout, po->rollover, po->mclist, po->mclist ? po->mclist->count : 0, po->running,
            po->rx_ring.pg_vec, po->tx_ring.pg_vec,
            po->rx_ring.pg_vec || po->tx_ring.pg_vec ? po->tp_hdrlen : 0};
}

// A ring's frames lie inside its blocks, and a version 3 receive ring's
// largest frame fits behind the descriptor and private area.
void check_ring(const packet_socket *po, const packet_ring *rb, bool rx)
{
    if (!rb->pg_vec)
        return;
    const u64 block = (u64)rb->pg_vec_pages * PAGE_SIZE;
    if (!rb->frames_per_block || (u64)rb->frames_per_block * rb->frame_size > block ||
        (u64)rb->frames_per_block * rb->pg_vec_len != (u64)rb->frame_max + 1 ||
        block > (PAGE_SIZE << rb->pg_vec_order) || rb->frame_size < po->tp_hdrlen)
        abort();
    if (rx && po->tp_version == TPACKET_V3) {
        const block_ring_state *p = &rb->prb_bdqc;
        if (p->kblk_size != block || p->max_frame_len + 48 + ((p->blk_sizeof_priv + 7u) & ~7u) != block ||
            p->max_frame_len < po->tp_hdrlen)
            abort();
    }
}

sock_filter program[64];

// Ring requests at the edges of the geometry checks, with what each gives.
void run_ring_table_once()
{
    static bool ran;
    if (ran)
        return;
    ran = true;
    const struct {
        int version;
        ring_request req;
        int want;
    } table[] = {
        {TPACKET_V2, {4096, 2, 2048, 4, 0, 0, 0}, 0},
        {TPACKET_V2, {4096, 2, 2048, 3, 0, 0, 0}, -EINVAL},
        {TPACKET_V2, {4096, 2, 2040, 4, 0, 0, 0}, -EINVAL},
        {TPACKET_V2, {6000, 2, 2048, 4, 0, 0, 0}, -EINVAL}, // not a page multiple
        {TPACKET_V1, {0x80000000u, 1, 4096, 0x80000u, 0, 0, 0}, -EINVAL}, // negative as a signed size
        {TPACKET_V1, {4096, 0x80000000u, 16, 0, 0, 0, 0}, -EINVAL}, // 256 frames x 2^31 blocks
        {TPACKET_V1, {4096, 2, 4096, 2, 0, 0, 0}, 0},
        {TPACKET_V3, {4096, 2, 2048, 4, 0, 4000, 0}, -EINVAL},
        {TPACKET_V3, {4096, 2, 2048, 4, 0, 3900, 0}, 0},
        {TPACKET_V3, {4096, 2, 2048, 4, 0, 0xfffffff8u, 0}, -EINVAL}, // private size near 2^32
        {TPACKET_V3, {4096, 1, 2048, 2, 70000, 0, 1}, 0},
        {TPACKET_V1, {0, 0, 0, 1, 0, 0, 0}, -EINVAL}, // teardown with a frame count
    };
    for (const auto &t : table) {
        fuzz_packet::sock_handle h(SOCK_RAW_TYPE, 0);
        if (h.so.ops->setsockopt(&h.so, SOL_PACKET, PACKET_VERSION, sockopt_kernel(&t.version), 4))
            abort();
        const unsigned int len = t.version == TPACKET_V3 ? sizeof t.req : 16;
        if (h.so.ops->setsockopt(&h.so, SOL_PACKET, PACKET_RX_RING, sockopt_kernel(&t.req), len) != t.want)
            abort();
        if (!t.want && !pkt_sk(h.so.sk)->rx_ring.pg_vec)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    net_device *dev = fuzz_packet::start();
    run_ring_table_once();
    if (size < 6)
        return 0;
    const short type = data[0] & 1 ? SOCK_RAW_TYPE : SOCK_DGRAM;
    // A socket bound to every protocol runs its hook, which fanout needs.
    const u16 proto = data[0] & 2 ? ETH_P_ALL : 0;
    const bool twice = data[0] & 4;
    const int version = (data[0] >> 3) % 3;
    const int name = data[1] % 32;
    const unsigned int optlen = ((unsigned int)data[2] | (unsigned int)(data[3] & 1) << 8) % 301;
    const int asked = data[4] % 64;
    data += 5;
    size -= 5;

    // The value fills exactly its own allocation; bytes the input lacks are zero.
    auto *val = static_cast<uint8_t *>(malloc(optlen ? optlen : 1));
    memset(val, 0, optlen);
    memcpy(val, data, size < optlen ? size : optlen);
    // Memberships name the test device when the input's index is small.
    if ((name == PACKET_ADD_MEMBERSHIP || name == PACKET_DROP_MEMBERSHIP) && optlen >= 4 && val[0] < 0x80) {
        s32 idx = val[0] & 1 ? dev->ifindex : 0;
        memcpy(val, &idx, 4);
    }
    // A group program points at real instructions, at most 64 of them.
    if (name == PACKET_FANOUT_DATA && optlen >= sizeof(sock_fprog)) {
        sock_fprog fp;
        memcpy(&fp, val, sizeof fp);
        fp.len %= 65;
        memset(program, 0, sizeof program);
        if (size > optlen)
            memcpy(program, data + optlen, size - optlen < sizeof program ? size - optlen : sizeof program);
        fp.filter = program;
        memcpy(val, &fp, sizeof fp);
    }

    // Rings of more than 16 MiB are really allocated here: not tried.
    if ((name == PACKET_RX_RING || name == PACKET_TX_RING) && optlen >= 8) {
        u32 words[2];
        memcpy(words, val, sizeof words);
        if ((u64)words[0] * words[1] > (16u << 20) || words[1] > (1u << 16)) {
            free(val);
            return 0;
        }
    }
    {
        fuzz_packet::sock_handle h(type, proto);
        packet_socket *po = pkt_sk(h.so.sk);
        if (version && h.so.ops->setsockopt(&h.so, SOL_PACKET, PACKET_VERSION, sockopt_kernel(&version), 4))
            abort();
        for (int round = 0; round < (twice ? 2 : 1); round++) {
            const settings before = read_settings(po);
            const int err = h.so.ops->setsockopt(&h.so, SOL_PACKET, name, sockopt_kernel(val), optlen);
            if (!listed(err))
                abort();
            if (err && !(read_settings(po) == before))
                abort();
            check_ring(po, &po->rx_ring, true);
            check_ring(po, &po->tx_ring, false);

            // The read-back: a buffer of the length asked, guarded on both sides.
            uint8_t out[8 + 64 + 16];
            memset(out, 0xa5, sizeof out);
            int len = asked;
            const int gerr = h.so.ops->getsockopt(&h.so, SOL_PACKET, name, reinterpret_cast<char *>(out + 8), &len);
            if (!listed(gerr))
                abort();
            for (int i = 0; i < 8; i++)
                if (out[i] != 0xa5)
                    abort();
            if (!gerr) {
                if (len < 0 || len > asked)
                    abort();
                for (size_t i = 8 + (size_t)asked; i < sizeof out; i++)
                    if (out[i] != 0xa5)
                        abort();
            }
        }
    }
    free(val);
    return 0;
}
