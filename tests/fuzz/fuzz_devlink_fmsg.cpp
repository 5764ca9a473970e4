// Devlink formatted messages built by arbitrary sequences of the builder
// calls (names, texts and binary data up to past the size limit, nests left
// open or closed twice, values inside and outside binary mode), then encoded
// once into a large message and again split over messages of a size taken
// from the input, and sent as a multi-part reply. Every attribute is well
// formed; the split messages carry exactly the single encoding's entries in
// order, a value whose type fitted without its data leaving only that type
// behind; progress stops only at an entry larger than an empty message; the
// reply succeeds exactly when every entry fits an empty reply message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "fuzz_netdev.h"
#include "seam_netlink.h"
#include <morvu/errno.h>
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

struct reader {
    const uint8_t *p;
    size_t n;
    u8 byte() { return n ? (n--, *p++) : 0; }
    u16 word() { return (u16)(byte() << 8 | byte()); }
};

// Bytes of texts and data put so far: the single encoding below must stay
// within one attribute's 16-bit length.
size_t spent;

// A text of a length the input picks, from a few bytes up to past the limit.
std::string text(reader &r)
{
    const u8 b = r.byte();
    const size_t len = b & 0x80 ? (size_t)(DEVLINK_FMSG_MAX_SIZE - 4) + (b & 7) : b & 0x3f;
    spent += len;
    return std::string(len, (char)('a' + (b & 15)));
}

void build(devlink_fmsg_buffer *f, reader &r)
{
    static u8 data[12000];
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = (u8)(i * 7);
    spent = 0;
    for (int steps = 0; r.n && steps < 200 && spent < 40000; steps++) {
        const u8 op = r.byte() % 19;
        int err = 0;
        switch (op) {
        case 0: err = devlink_fmsg_obj_nest_start(f); break;
        case 1: err = devlink_fmsg_obj_nest_end(f); break;
        case 2: err = devlink_fmsg_pair_nest_start(f, text(r).c_str()); break;
        case 3: err = devlink_fmsg_pair_nest_end(f); break;
        case 4: err = devlink_fmsg_arr_pair_nest_start(f, text(r).c_str()); break;
        case 5: err = devlink_fmsg_arr_pair_nest_end(f); break;
        case 6: err = devlink_fmsg_binary_pair_nest_start(f, text(r).c_str()); break;
        case 7: err = devlink_fmsg_binary_pair_nest_end(f); break;
        case 8: err = devlink_fmsg_bool_put(f, r.byte() & 1); break;
        case 9: err = devlink_fmsg_u8_put(f, r.byte()); break;
        case 10: err = devlink_fmsg_u32_put(f, (u32)r.word() << 16 | r.word()); break;
        case 11: err = devlink_fmsg_u64_put(f, (u64)r.word() << 40 | r.word()); break;
        case 12: err = devlink_fmsg_string_put(f, text(r).c_str()); break;
        case 13: {
            const u16 len = (u16)(r.word() % (DEVLINK_FMSG_MAX_SIZE + 8));
            spent += len;
            err = devlink_fmsg_binary_put(f, data, len);
            break;
        }
        case 14: err = devlink_fmsg_u32_pair_put(f, text(r).c_str(), r.byte()); break;
        case 15: err = devlink_fmsg_u64_pair_put(f, text(r).c_str(), r.byte()); break;
        case 16: {
            const std::string name = text(r);
            err = devlink_fmsg_string_pair_put(f, name.c_str(), text(r).c_str());
            break;
        }
        case 17: {
            const std::string name = text(r);
            const u32 len = r.word() % sizeof data;
            spent += len;
            err = devlink_fmsg_binary_pair_put(f, name.c_str(), data, len);
            break;
        }
        default: err = devlink_fmsg_bool_pair_put(f, text(r).c_str(), r.byte() & 1); break;
        }
        need(err == 0 || err == -EINVAL || err == -EMSGSIZE);
    }
}

const netlink_attribute *at(const std::vector<u8> &b, size_t off)
{
    return reinterpret_cast<const netlink_attribute *>(b.data() + off);
}

// The attributes inside the message's 106, padding attributes left out,
// as entries: a value type with its data is one entry; a type left at the
// end without its data is returned in dangling.
std::vector<std::vector<u8>> entries_of(const skbuff *msg, unsigned int from, std::vector<u8> *dangling)
{
    need(msg->len >= from + NLA_HDRLEN);
    std::vector<u8> b(msg->data + from, msg->data + msg->len);
    const netlink_attribute *nest = at(b, 0);
    need(nest->type == DEVLINK_ATTR_FMSG && nest->len == b.size());
    std::vector<std::vector<u8>> out;
    std::vector<u8> pending; // a value type waiting for its data
    for (size_t off = NLA_HDRLEN; off < b.size();) {
        need(b.size() - off >= NLA_HDRLEN);
        const netlink_attribute *a = at(b, off);
        need(a->len >= NLA_HDRLEN && a->len <= b.size() - off);
        const u8 *v = reinterpret_cast<const u8 *>(a) + NLA_HDRLEN;
        const int len = a->len - NLA_HDRLEN;
        std::vector<u8> bytes(reinterpret_cast<const u8 *>(a), reinterpret_cast<const u8 *>(a) + a->len);
        switch (a->type) {
        case DEVLINK_ATTR_PAD:
            break;
        case DEVLINK_ATTR_FMSG_OBJ_NEST_START:
        case DEVLINK_ATTR_FMSG_PAIR_NEST_START:
        case DEVLINK_ATTR_FMSG_ARR_NEST_START:
        case DEVLINK_ATTR_FMSG_NEST_END:
            need(len == 0 && pending.empty());
            out.push_back(bytes);
            break;
        case DEVLINK_ATTR_FMSG_OBJ_NAME:
            need(pending.empty() && len >= 1 && len <= (int)DEVLINK_FMSG_MAX_SIZE && v[len - 1] == 0);
            out.push_back(bytes);
            break;
        case DEVLINK_ATTR_FMSG_OBJ_VALUE_TYPE:
            need(pending.empty() && len == 1);
            pending = bytes;
            break;
        case DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA: {
            need(pending.size() == 5);
            const u8 type = pending[4];
            switch (type) {
            case NLA_TYPE_U8:
            case NLA_TYPE_FLAG: need(len == 1); break;
            case NLA_TYPE_U32: need(len == 4); break;
            case NLA_TYPE_U64: need(len == 8); break;
            case NLA_TYPE_NUL_STRING: need(len >= 1 && len <= (int)DEVLINK_FMSG_MAX_SIZE && v[len - 1] == 0); break;
            case NLA_TYPE_BINARY: need(len <= (int)DEVLINK_FMSG_MAX_SIZE); break;
            default: need(false);
            }
            pending.insert(pending.end(), bytes.begin(), bytes.end());
            out.push_back(pending);
            pending.clear();
            break;
        }
        default:
            need(false);
        }
        off += NLA_ALIGN(a->len);
    }
    *dangling = pending;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started;
    if (!started) {
        started = true;
        fuzz_netdev::start();
    }
    if (size < 2 || size > 2048)
        return 0;
    reader r{data, size};
    const unsigned int msg_size = 64u + r.word() % 4096u;
    devlink_fmsg_buffer *f = devlink_fmsg_alloc();
    need(f != nullptr);
    build(f, r);

    // Once, into a message with room for everything.
    skbuff *whole = alloc_skb(65535, GFP_KERNEL);
    int resume = 0;
    need(devlink_fmsg_encode(f, whole, &resume) == 0);
    std::vector<u8> dangling;
    const std::vector<std::vector<u8>> all = entries_of(whole, 0, &dangling);
    need(dangling.empty() && (size_t)resume == all.size());
    kfree_skb(whole);

    // Split over messages of msg_size bytes.
    size_t next = 0;
    resume = 0;
    for (int round = 0; round < 10000; round++) {
        skbuff *m = alloc_skb(msg_size, GFP_KERNEL);
        const unsigned int room = skb_tailroom(m);
        const int before = resume;
        const int err = devlink_fmsg_encode(f, m, &resume);
        if (err == -EMSGSIZE && m->len == 0) {
            // Not even the outer attribute fits.
            need(room < NLA_HDRLEN && resume == before);
            kfree_skb(m);
            break;
        }
        need(err == 0 || err == -EMSGSIZE);
        const std::vector<std::vector<u8>> got = entries_of(m, 0, &dangling);
        need(got.size() == (size_t)(resume - before));
        for (const auto &e : got)
            need(next < all.size() && e == all[next++]);
        if (!dangling.empty()) {
            // Only a value's type, the one of the entry that did not fit.
            need(err == -EMSGSIZE && next < all.size());
            need(std::vector<u8>(all[next].begin(), all[next].begin() + 5) == dangling);
        }
        kfree_skb(m);
        if (!err) {
            need(next == all.size());
            break;
        }
        if (resume == before) {
            // No progress: the next entry, with the outer attribute and a
            // padding attribute, is larger than an empty message.
            need(next < all.size() && all[next].size() + 2 * NLA_HDRLEN > room);
            break;
        }
    }

    // The multi-part reply: its buffers hold the 3840-byte message size.
    skbuff *probe = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
    need(genlmsg_put(probe, 100, 9, &devlink_family, NLM_F_MULTI, 55) != nullptr);
    const unsigned int reply_room = skb_tailroom(probe) - NLA_HDRLEN;
    kfree_skb(probe);
    // Whether every entry fits an empty reply, a padding attribute before
    // a u64 value counted; entries in between may go either way.
    bool fits = true, too_big = false;
    for (const auto &e : all) {
        fits = fits && e.size() + NLA_HDRLEN <= reply_room;
        too_big = too_big || e.size() > reply_room;
    }
    static netlink_socket_record user;
    user = {};
    refcount_set(&user.sk.sk_refcnt, 1);
    user.sk.sk_net = &init_net;
    user.sk.sk_rcvbuf = 1 << 30;
    user.key.portid = 100;
    seam_netlink_clear();
    seam_netlink_add_port(&user.sk, 100);
    genl_request_info info = {};
    info.snd_portid = 100;
    info.snd_seq = 9;
    info.net = &init_net;
    const int err = devlink_fmsg_reply(f, &info, 55);
    if (fits) {
        need(err == 0);
        if (seam_netlink_count < SEAM_NETLINK_LOG) {
            const seam_netlink_sent &last = seam_netlink_log[seam_netlink_count - 1];
            nlmsg_header h;
            memcpy(&h, last.bytes, sizeof h);
            need(h.nlmsg_type == NLMSG_DONE && h.nlmsg_seq == 9 && (h.nlmsg_flags & NLM_F_MULTI));
        }
    } else if (too_big) {
        need(err == -EMSGSIZE);
    }
    seam_netlink_clear();
    devlink_fmsg_free(f);
    return 0;
}
