// "ethtool" netlink requests of arbitrary bytes: the first byte picks the
// request kind and do or dump, the rest are its attributes, validated by
// the operation's policy as generic netlink does and handed to the
// operation on a device whose driver fills every slot. A second part feeds
// the same bytes to the bitset readers at every width the family uses.
// Results are 0 or errors, dump buffers hold whole messages, and no
// device reference is left behind.
#include <cstdint>
#include <cstdlib>
#include <vector>
#include "fuzz_ethtool.h"
#include "seam_netlink.h"
#include "seam_sched.h"
#include "../../net/ethtool/netlink.h"
#include <net/sock.h>

namespace {

void check_messages(const skbuff *out)
{
    for (unsigned int off = 0; off < out->len;) {
        const auto *h = reinterpret_cast<const nlmsg_header *>(out->data + off);
        if (h->nlmsg_len < (u32)NLMSG_HDRLEN || off + h->nlmsg_len > out->len)
            abort();
        off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
    }
}

void fuzz_bitsets(const u8 *data, size_t size)
{
    static const unsigned int widths[] = {3, 8, 15, 16, 32, 59, 92};
    std::vector<u8> copy(data, data + size);
    auto *attr = reinterpret_cast<const netlink_attribute *>(copy.data());
    if (size < 4 || attr->len > size || attr->len < 4)
        return;
    for (unsigned int w : widths) {
        u32 bits[4] = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0};
        u32 val[4], mask[4];
        bool mod = false;
        netlink_ack_info ack{};
        (void)ethnl_bitset_apply(bits, w, attr, w == 92 ? link_mode_names : nullptr, &ack, &mod);
        (void)ethnl_bitset_read(val, mask, w, attr, w == 59 ? netdev_feature_names : nullptr, &ack);
        bool compact;
        (void)ethnl_bitset_kind(attr, &compact);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    net_device *dev = fuzz_ethtool::start();
    if (size < 2 || size > 2048)
        return 0;
    fuzz_bitsets(data + 1, size - 1);
    const genl_op_record *op = &ethnl_family.ops[(data[0] & 0x3f) % ethnl_family.n_ops];
    std::vector<u8> body(data + 1, data + size);
    std::vector<const netlink_attribute *> tb(op->maxattr + 1);
    netlink_ack_info ack{};
    if (__nla_parse(tb.data(), (int)op->maxattr, reinterpret_cast<const netlink_attribute *>(body.data()),
                    (int)body.size(), op->policy, NLV_STRICT, &ack))
        return 0;
    const int before = (int)refcount_read(&init_net.count);
    seam_capable = true;
    seam_netlink_clear();
    const bool dump = data[0] & 0x40;
    if (!dump || !op->dumpit) {
        if (!op->doit)
            return 0;
        genl_message_header gh = {op->cmd, 1, 0};
        genl_request_info info = {};
        info.attrs = tb.data();
        info.net = &init_net;
        info.extack = &ack;
        info.genlhdr = &gh;
        info.snd_portid = 7;
        const int ret = op->doit(nullptr, &info);
        if (ret > 0)
            abort();
    } else {
        // A dump request as the generic layer sets it up.
        static u8 reqbuf[64];
        auto *nlh = reinterpret_cast<nlmsg_header *>(reqbuf);
        nlh->nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN;
        reinterpret_cast<genl_message_header *>(reqbuf + NLMSG_HDRLEN)->cmd = op->cmd;
        sock ksk{};
        ksk.sk_net = &init_net;
        skbuff *req = alloc_skb(0, GFP_KERNEL);
        req->sk = &ksk;
        netlink_cb(req)->portid = 7;
        genl_dump_info gi = {&ethnl_family, *op, tb.data()};
        netlink_dump_context cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.extack = &ack;
        cb.data = &gi;
        int ret = op->start ? op->start(&cb) : 0;
        if (ret == 0) {
            for (int round = 0; round < 8; round++) {
                skbuff *out = alloc_skb(100u + 300u * (data[1 % size] & 7), GFP_KERNEL);
                out->sk = &ksk;
                ret = op->dumpit(out, &cb);
                if (ret > 0 && (unsigned int)ret != out->len)
                    abort();
                check_messages(out);
                kfree_skb(out);
                if (ret <= 0)
                    break;
            }
            if (op->done)
                op->done(&cb);
        }
        kfree_skb(req);
    }
    (void)dev;
    if ((int)refcount_read(&init_net.count) != before)
        abort();
    return 0;
}
