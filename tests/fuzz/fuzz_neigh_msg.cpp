// Neighbour requests of arbitrary bytes: new, delete and get entries (28-30)
// through the routing-netlink dispatcher, entry and table dumps (30, 66) and
// table settings (67), against a test-only table with a 4-byte key on four
// registered devices. A refused request leaves every entry, proxy entry and
// table setting as it was; an accepted new or delete leaves the entry there
// or gone; an unprivileged change is refused; gets answer one message for the
// asked key; dumps hold whole messages with keys of the table's length.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include "fuzz_netdev.h"
#include "fuzz_neigh_seeds.h"
#include "seam.h"
#include "seam_rtnl.h"
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>

void seam_rcu_quiescent();

namespace {

using namespace std::string_view_literals;

constexpr int FAM = 97;
constexpr u16 NDA_DST_T = 1;
constexpr u8 NTF_PROXY_F = 0x08;

void t_solicit(neighbour *, skbuff *) {}
void t_error_report(neighbour *, skbuff *skb) { kfree_skb(skb); }
constexpr neigh_output_ops t_nops = {
    .family = FAM,
    .solicit = t_solicit,
    .error_report = t_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};
u32 t_hash(const void *pkey, const net_device *dev, const u32 *rnd)
{
    u32 k;
    memcpy(&k, pkey, 4);
    return (k ^ (u32)(uintptr_t)dev) * rnd[0];
}
int t_constructor(neighbour *n)
{
    n->ops = &t_nops;
    n->output = (n->nud_state & NUD_VALID) ? t_nops.connected_output : t_nops.output;
    return 0;
}
int t_is_multicast(const void *pkey) { return static_cast<const u8 *>(pkey)[0] >= 224; }

constinit neigh_table t_tbl{};

// Records: op byte (bits 0-2: 0 new, 1 delete, 2 get, 3 entry dump,
// 4 table dump, 5 table set; bit 3 strict dumps; bit 4 unprivileged), a
// 2-byte little-endian length, then the message from its header on; the
// header's type and length are set from the record.
#define HDR(flags) "\x00\x00\x00\x00\x00\x00" flags "\x01\x00\x00\x00\x00\x00\x00\x00"
#define NDM(ifindex, state, flags) "\x61\x00\x00\x00" ifindex "\x00\x00\x00" state flags "\x00"
#define NEWF "\x01\x04" // request, create
const std::string_view seeds[] = {
    // a permanent entry on device 1, read back, dumped, deleted
    "\x00\x30\x00" HDR(NEWF) NDM("\x01", "\x80\x00", "\x00") "\x08\x00\x01\x00\x0a\x00\x00\x01"
    "\x0a\x00\x02\x00\x02\x00\x00\x00\x00\x05\x00\x00"
    "\x02\x24\x00" HDR("\x01\x00") NDM("\x01", "\x00\x00", "\x00") "\x08\x00\x01\x00\x0a\x00\x00\x01"
    "\x03\x1c\x00" HDR("\x01\x03") NDM("\x00", "\x00\x00", "\x00")
    "\x01\x24\x00" HDR("\x01\x00") NDM("\x01", "\x00\x00", "\x00") "\x08\x00\x01\x00\x0a\x00\x00\x01" ""sv,
    // no address; a reachable entry without a link address
    "\x00\x1c\x00" HDR(NEWF) NDM("\x01", "\x80\x00", "\x00")
    "\x00\x24\x00" HDR(NEWF) NDM("\x01", "\x02\x00", "\x00") "\x08\x00\x01\x00\x0a\x00\x00\x02" ""sv,
    // address lengths 0 and 33
    "\x00\x20\x00" HDR(NEWF) NDM("\x01", "\x80\x00", "\x00") "\x04\x00\x01\x00"
    "\x00\x44\x00" HDR(NEWF) NDM("\x01", "\x80\x00", "\x00")
    "\x25\x00\x01\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
    "\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20\x21\x00\x00\x00" ""sv,
    // a proxy entry without a device, found by a get for it
    "\x00\x24\x00" HDR(NEWF) NDM("\x00", "\x00\x00", "\x08") "\x08\x00\x01\x00\x0a\x00\x00\x03"
    "\x02\x24\x00" HDR("\x01\x00") NDM("\x00", "\x00\x00", "\x08") "\x08\x00\x01\x00\x0a\x00\x00\x03"
    "\x0b\x1c\x00" HDR("\x01\x03") NDM("\x00", "\x00\x00", "\x08") ""sv,
    // the use flag starts resolution; unprivileged new
    "\x00\x24\x00" HDR(NEWF) NDM("\x02", "\x00\x00", "\x10") "\x08\x00\x01\x00\x0a\x00\x00\x04"
    "\x10\x24\x00" HDR(NEWF) NDM("\x01", "\x80\x00", "\x00") "\x08\x00\x01\x00\x0a\x00\x00\x05" ""sv,
    // nested attribute past the end; unknown device
    "\x00\x24\x00" HDR(NEWF) NDM("\x01", "\x80\x00", "\x00") "\x40\x00\x0e\x80\x00\x00\x00\x00"
    "\x00\x24\x00" HDR(NEWF) NDM("\x09", "\x80\x00", "\x00") "\x08\x00\x01\x00\x0a\x00\x00\x06" ""sv,
    // table set: name, parameters, thresholds; then a table dump
    "\x05\x38\x00" HDR("\x01\x00") "\x61\x00\x00\x00" "\x10\x00\x01\x00ktest_cache\x00"
    "\x08\x00\x02\x00\x10\x00\x00\x00" "\x0c\x00\x06\x80\x08\x00\x08\x00\x0a\x00\x00\x00"
    "\x0c\x14\x00" HDR("\x01\x03") "\x61\x00\x00\x00" ""sv,
    // strict entry dump with a device index in the header; dump by master
    "\x0b\x1c\x00" HDR("\x01\x03") NDM("\x01", "\x00\x00", "\x00")
    "\x03\x24\x00" HDR("\x01\x03") NDM("\x00", "\x00\x00", "\x00") "\x08\x00\x09\x00\xff\xff\xff\xff" ""sv,
};

struct entry_view {
    const void *at;
    u32 key;
    const net_device *dev;
    u8 state, flags;
    u8 ha[6];
    bool operator==(const entry_view &) const = default;
};
struct table_view {
    std::vector<entry_view> entries, proxies;
    int data[NEIGH_VAR_DATA_MAX];
    int thresh[3], interval;
    bool operator==(const table_view &o) const
    {
        return entries == o.entries && proxies == o.proxies && !memcmp(data, o.data, sizeof(data)) &&
               !memcmp(thresh, o.thresh, sizeof(thresh)) && interval == o.interval;
    }
};

table_view view()
{
    table_view v{};
    neigh_hash_table *nht = t_tbl.nht;
    for (unsigned long h = 0; h < (1ul << nht->hash_shift); h++)
        for (neighbour *n = nht->hash_buckets[h]; n; n = n->next) {
            entry_view e{n, 0, n->dev, n->nud_state, n->flags, {}};
            memcpy(&e.key, n->primary_key, 4);
            memcpy(e.ha, n->ha, 6);
            v.entries.push_back(e);
        }
    for (int h = 0; h <= PNEIGH_HASHMASK; h++)
        for (pneigh_record *p = t_tbl.phash_buckets[h]; p; p = p->next) {
            entry_view e{p, 0, p->dev, 0, p->flags, {}};
            memcpy(&e.key, p->key, 4);
            v.proxies.push_back(e);
        }
    memcpy(v.data, t_tbl.parms.data, sizeof(v.data));
    v.thresh[0] = t_tbl.gc_thresh1;
    v.thresh[1] = t_tbl.gc_thresh2;
    v.thresh[2] = t_tbl.gc_thresh3;
    v.interval = t_tbl.gc_interval;
    return v;
}

bool has(const std::vector<entry_view> &list, u32 key, const net_device *dev)
{
    for (const entry_view &e : list)
        if (e.key == key && e.dev == dev)
            return true;
    return false;
}

int defaults[NEIGH_VAR_DATA_MAX];
void start()
{
    fuzz_netdev::start();
    static bool started;
    if (started)
        return;
    started = true;
    t_tbl.family = FAM;
    t_tbl.key_len = 4;
    t_tbl.protocol = cpu_to_be16(0x0800);
    t_tbl.hash = t_hash;
    t_tbl.key_eq = neigh_key_eq32;
    t_tbl.constructor = t_constructor;
    t_tbl.is_multicast = t_is_multicast;
    t_tbl.id = "ktest_cache";
    const int d[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 6000, 180224, 64, 100, 80, 100};
    memcpy(t_tbl.parms.data, d, sizeof(d));
    memcpy(defaults, d, sizeof(d));
    t_tbl.gc_interval = 3000;
    t_tbl.gc_thresh1 = 128;
    t_tbl.gc_thresh2 = 512;
    t_tbl.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_DN_TABLE, &t_tbl);
    cancel_delayed_work_sync(&t_tbl.gc_work);
    if (!seam_rtnl_doit(0, RTM_NEWNEIGH))
        neigh_netlink_init();
}

// The four attributes after a message's fixed header, if it has them.
u32 attr_key(const nlmsg_header *h, size_t fixed)
{
    const auto *a = reinterpret_cast<const netlink_attribute *>(reinterpret_cast<const u8 *>(h) + NLMSG_HDRLEN +
                                                                  nlmsg_align((int)fixed));
    int rem = (int)h->nlmsg_len - NLMSG_HDRLEN - nlmsg_align((int)fixed);
    for (; nla_ok(a, rem); a = nla_next(a, &rem))
        if (nla_type(a) == NDA_DST_T) {
            if (nla_len(a) != 4)
                abort(); // keys are the table's length
            u32 k;
            memcpy(&k, nla_data(a), 4);
            return k;
        }
    abort(); // every entry message names its key
}

void check_dump_out(const skbuff *out, int ret, bool tables)
{
    if (ret < 0)
        return;
    if ((unsigned int)ret != out->len)
        abort();
    for (unsigned int off = 0; off < out->len;) {
        const auto *h = reinterpret_cast<const nlmsg_header *>(out->data + off);
        if (h->nlmsg_len < (u32)NLMSG_HDRLEN + 4 || off + h->nlmsg_len > out->len)
            abort();
        if (!tables)
            (void)attr_key(h, 12);
        off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
    }
}

bool allowed(int err)
{
    switch (err) {
    case -EINVAL:
    case -ERANGE:
    case -ENODEV:
    case -EAFNOSUPPORT:
    case -ENOENT:
    case -EEXIST:
    case -ENOBUFS:
    case -EPERM:
    case -EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

constexpr int types[6] = {RTM_NEWNEIGH, RTM_DELNEIGH, RTM_GETNEIGH, RTM_GETNEIGH, 66, 67};

void one_request(int opbyte, const uint8_t *msg, size_t len, sock *usk, sock *ksk)
{
    const int op = opbyte & 7;
    if (op > 5)
        return;
    // Exact size, so a read past the message is caught.
    auto *nlh = static_cast<nlmsghdr *>(malloc(len));
    memcpy(nlh, msg, len);
    nlh->nlmsg_len = (u32)len;
    nlh->nlmsg_type = (u16)types[op];
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = ksk;
    netlink_cb(req)->sk = usk;
    netlink_cb(req)->portid = 99;
    netlink_ack_info ack{};
    seam_rtnl_sender_capable = !(opbyte & 0x10);
    seam_rtnl_sent_count = 0;
    const table_view before = view();
    // The key and device the request names, as the handlers read them.
    const u8 *ndm = reinterpret_cast<const u8 *>(nlh) + NLMSG_HDRLEN;
    const bool has_ndm = len >= (size_t)NLMSG_HDRLEN + 12;
    int ifindex = 0;
    if (has_ndm)
        memcpy(&ifindex, ndm + 4, 4);
    net_device *dev = ifindex ? __dev_get_by_index(&init_net, ifindex) : nullptr;
    const bool proxy = has_ndm && (ndm[10] & NTF_PROXY_F);
    // Attribute parsing keeps the last address attribute; the delete takes
    // the first it finds.
    const netlink_attribute *first = nullptr, *last = nullptr;
    if (has_ndm) {
        const auto *a = reinterpret_cast<const netlink_attribute *>(ndm + 12);
        int rem = (int)len - NLMSG_HDRLEN - 12;
        for (; nla_ok(a, rem); a = nla_next(a, &rem))
            if (nla_type(a) == NDA_DST_T) {
                if (!first)
                    first = a;
                last = a;
            }
    }
    const netlink_attribute *dst_attr = op == 1 ? first : last;
    const bool keyed = dst_attr && nla_len(dst_attr) >= 4;
    u32 key = 0;
    if (keyed)
        memcpy(&key, nla_data(dst_attr), 4);

    if (op == 3 || op == 4) {
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.extack = &ack;
        cb.strict_check = opbyte & 8;
        for (int round = 0; round < 8; round++) {
            skbuff *out = alloc_skb(200u + 300u * (opbyte >> 6), GFP_KERNEL);
            out->sk = ksk;
            rtnl_lock();
            const int ret = seam_rtnl_dumpit(0, types[op])(out, &cb);
            rtnl_unlock();
            if (ret < 0 && !allowed(ret))
                abort();
            check_dump_out(out, ret, op == 4);
            out->sk = nullptr;
            kfree_skb(out);
            if (ret <= 0)
                break;
        }
        if (!(view() == before))
            abort();
    } else {
        nlh->nlmsg_flags &= (u16)~NLM_F_DUMP; // dumps run through their handler above
        const int err = rtnl_dispatch_request(req, nlh, &ack);
        const table_view after = view();
        if (err > 0 || (err < 0 && !allowed(err)))
            abort();
        if (err < 0 && !(after == before))
            abort(); // a refused request changes nothing
        if (!seam_rtnl_sender_capable && op != 2 && err != -EPERM)
            abort();
        if (!err && len > (size_t)NLMSG_HDRLEN && nlh->nlmsg_type != 0) {
            switch (op) {
            case 0:
                // An existing proxy entry without a device serves every device.
                if (!keyed || !(has(proxy ? after.proxies : after.entries, key, dev) ||
                                (proxy && has(after.proxies, key, nullptr))))
                    abort();
                break;
            case 1:
                if (keyed && has(proxy ? after.proxies : after.entries, key, dev))
                    abort();
                break;
            case 2: {
                if (!has_ndm)
                    break;
                if (seam_rtnl_sent_count != 1 || seam_rtnl_log[0].kind != 1)
                    abort();
                const auto *h = reinterpret_cast<const nlmsg_header *>(seam_rtnl_log[0].bytes);
                if (!keyed || attr_key(h, 12) != key)
                    abort();
                if (!(after == before))
                    abort();
                break;
            }
            default:
                break;
            }
        }
    }
    req->sk = nullptr;
    kfree_skb(req);
    free(nlh);
}

int one_input(const uint8_t *data, size_t size)
{
    start();
    sock ksk{}, usk{};
    ksk.sk_net = &init_net;
    usk.sk_net = &init_net;
    for (int n = 0; n < 12 && size >= 3; n++) {
        const int opbyte = data[0];
        size_t len = data[1] | (size_t)data[2] << 8;
        data += 3;
        size -= 3;
        if (len > size)
            len = size;
        const uint8_t *msg = data;
        data += len;
        size -= len;
        // The dispatcher hands over messages with at least a family byte.
        if (len <= (size_t)NLMSG_HDRLEN || len > 2048)
            continue;
        one_request(opbyte, msg, len, &usk, &ksk);
    }
    // Back to an empty table with its defaults for the next input.
    rtnl_lock();
    (void)neigh_ifdown(&t_tbl, nullptr);
    rtnl_unlock();
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    memcpy(t_tbl.parms.data, defaults, sizeof(defaults));
    t_tbl.gc_thresh1 = 128;
    t_tbl.gc_thresh2 = 512;
    t_tbl.gc_thresh3 = 1024;
    t_tbl.gc_interval = 3000;
    seam_rtnl_sender_capable = true;
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}
