// Level-263 options with any number (0 to 31), length (0 to 300) and
// bytes on raw and cooked packet sockets, bound or not, each followed by a
// read-back with any buffer length: every result is 0 or a listed error,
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
    case -EALREADY: case -ENOSPC: case -EPERM: case -EOPNOTSUPP: case -EADDRNOTAVAIL:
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
    bool operator==(const settings &) const = default;
};

settings read_settings(const packet_socket *po)
{
    return {po->flags, po->copy_thresh, po->has_vnet_hdr, po->tp_loss, po->tp_tx_has_off, po->tp_version,
            po->tp_reserve, po->tp_tstamp, po->xmit, po->prot_hook.ignore_outgoing, po->receive_type_mask,
            po->fanout, po->rollover, po->mclist, po->mclist ? po->mclist->count : 0, po->running};
}

sock_filter program[64];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    net_device *dev = fuzz_packet::start();
    if (size < 6)
        return 0;
    const short type = data[0] & 1 ? SOCK_RAW_TYPE : SOCK_DGRAM;
    // A socket bound to every protocol runs its hook, which fanout needs.
    const u16 proto = data[0] & 2 ? ETH_P_ALL : 0;
    const bool twice = data[0] & 4;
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

    {
        fuzz_packet::sock_handle h(type, proto);
        packet_socket *po = pkt_sk(h.so.sk);
        for (int round = 0; round < (twice ? 2 : 1); round++) {
            const settings before = read_settings(po);
            const int err = h.so.ops->setsockopt(&h.so, SOL_PACKET, name, sockopt_kernel(val), optlen);
            if (!listed(err))
                abort();
            if (err && !(read_settings(po) == before))
                abort();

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
