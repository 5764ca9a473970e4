// Next-hop requests of arbitrary bytes (new 104, delete 105, get 106 and
// dumps of 106, families 0, 2, 10 and others: singles, blackholes, groups of
// every record count and length, forwarding-database marks, replacements,
// dump filters) against two up devices with an address each. A refusal
// changes no object, group, route or address; a dump changes nothing and
// holds whole messages; every group keeps its bounds, member links and
// spare; every sent message is whole.
#include "fuzz_fib.h"
#include <net/nexthop.h>

namespace {

using namespace std::string_view_literals;

// Records: op (bits 0-1: 0 new, 1 delete, 2 get, 3 dump; bits 2-3 the
// handler family: 0, 2, 10 or 7; bits 4-5 dump buffer size), length (2
// bytes, little-endian), the message from its header on (its length and
// type are set from the record).
const std::string_view seeds[] = {
    // two singles, a weighted group, dump, delete a member
    "\x04\x30\x00\x30\x00\x00\x00\x00\x00\x01\x06\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x00\x00"
    "\x00\x00\x08\x00\x01\x00\x01\x00\x00\x00\x08\x00\x05\x00\x01\x00\x00\x00\x08\x00\x06\x00\xc0\xa8\x01"
    "\x02\x04\x30\x00\x30\x00\x00\x00\x00\x00\x01\x06\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x00"
    "\x00\x00\x00\x08\x00\x01\x00\x02\x00\x00\x00\x08\x00\x05\x00\x01\x00\x00\x00\x08\x00\x06\x00\xc0\xa8"
    "\x01\x03\x00\x34\x00\x34\x00\x00\x00\x00\x00\x01\x06\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00"
    "\x00\x00\x00\x00\x08\x00\x01\x00\x0a\x00\x00\x00\x14\x00\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02"
    "\x00\x00\x00\x02\x00\x00\x00\x03\x18\x00\x18\x00\x00\x00\x00\x00\x01\x03\x01\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x20\x00\x20\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x00\x01\x00\x02\x00\x00\x00\x02\x20\x00\x20\x00\x00"
    "\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x00\x01\x00"
    "\x0a\x00\x00\x00"sv,
    // blackhole, group of one, replace by group refused, automatic id
    "\x04\x24\x00\x24\x00\x00\x00\x00\x00\x01\x06\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x00\x00"
    "\x00\x00\x08\x00\x01\x00\x03\x00\x00\x00\x04\x00\x04\x00\x00\x2c\x00\x2c\x00\x00\x00\x00\x00\x01\x06"
    "\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x08\x00\x01\x00\x0b\x00\x00\x00\x0c"
    "\x00\x02\x00\x03\x00\x00\x00\xfe\x00\x00\x00\x00\x2c\x00\x2c\x00\x00\x00\x00\x00\x01\x05\x01\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x08\x00\x01\x00\x03\x00\x00\x00\x0c\x00\x02\x00"
    "\x0b\x00\x00\x00\x00\x00\x00\x00\x04\x28\x00\x28\x00\x00\x00\x00\x00\x01\x06\x01\x00\x00\x00\x00\x00"
    "\x00\x00\x02\x00\x03\x00\x00\x00\x00\x00\x08\x00\x05\x00\x01\x00\x00\x00\x08\x00\x06\x00\xc0\xa8\x01"
    "\x09"sv,
    // IPv6 gateway, replace of a member, dump filters
    "\x04\x30\x00\x30\x00\x00\x00\x00\x00\x01\x06\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x00\x00"
    "\x00\x00\x08\x00\x01\x00\x01\x00\x00\x00\x08\x00\x05\x00\x01\x00\x00\x00\x08\x00\x06\x00\xc0\xa8\x01"
    "\x02\x08\x3c\x00\x3c\x00\x00\x00\x00\x00\x01\x06\x01\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x03\x00\x00"
    "\x00\x00\x00\x08\x00\x01\x00\x05\x00\x00\x00\x08\x00\x05\x00\x01\x00\x00\x00\x14\x00\x06\x00\xfe\x80"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x04\x30\x00\x30\x00\x00\x00\x00\x00\x01\x05"
    "\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x00\x00\x00\x00\x08\x00\x01\x00\x01\x00\x00\x00\x08"
    "\x00\x05\x00\x01\x00\x00\x00\x08\x00\x06\x00\xc0\xa8\x01\x07\x07\x24\x00\x24\x00\x00\x00\x00\x00\x01"
    "\x03\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x08\x00\x05\x00\x01\x00\x00\x00"
    "\x04\x00\x0b\x00\x03\x1c\x00\x1c\x00\x00\x00\x00\x00\x01\x03\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x04\x00\x09\x00"sv,
    // group records of odd length, fdb group
    "\x04\x2c\x00\x2c\x00\x00\x00\x00\x00\x01\x06\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x00\x00"
    "\x00\x00\x08\x00\x01\x00\x06\x00\x00\x00\x04\x00\x0b\x00\x08\x00\x06\x00\xc0\xa8\x01\x05\x00\x30\x00"
    "\x30\x00\x00\x00\x00\x00\x01\x06\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x08"
    "\x00\x01\x00\x0c\x00\x00\x00\x04\x00\x0b\x00\x0c\x00\x02\x00\x06\x00\x00\x00\x00\x00\x00\x00\x00\x2c"
    "\x00\x2c\x00\x00\x00\x00\x00\x01\x06\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00"
    "\x08\x00\x01\x00\x0d\x00\x00\x00\x0c\x00\x02\x00\x06\x00\x00\x00\x00\x00\x00\x00"sv,
};

// Every object in id order with its content, after checking what links
// objects, groups and routes together.
std::string nh_picture()
{
    std::string s;
    nexthop_netns *nn = nexthop_net(&init_net);
    u32 last = 0;
    for (rb_node *n = rb_first(&nn->nh_root); n; n = rb_next(n)) {
        nexthop *nh = container_of(n, nexthop, nh_rb);
        if (!nh->id || nh->id <= last || nexthop_find_by_id(&init_net, nh->id) != nh)
            abort();
        last = nh->id;
        fuzz_fib::put(s, nh->id);
        fuzz_fib::put(s, nh->protocol);
        fuzz_fib::put(s, nh->nh_flags);
        fuzz_fib::put(s, nh->is_group);
        if (nh->is_group) {
            const auto *g = static_cast<const nexthop_group *>(nh->nh_info);
            if (!g->num_nh || g->spare == g || g->spare->spare != g)
                abort();
            int total = 0, w = 0;
            for (int i = 0; i < g->num_nh; i++)
                total += g->nh_entries[i].weight;
            for (int i = 0; i < g->num_nh; i++) {
                const nexthop_group_entry &e = g->nh_entries[i];
                if (e.nh_parent != nh || e.nh->is_group || !e.weight)
                    abort();
                w += e.weight;
                const int bound = (int)((((u64)w << 31) + (u64)(total / 2)) / (u64)total - 1);
                if (atomic_read(&e.upper_bound) != bound)
                    abort();
                bool linked = false;
                const nexthop_group_entry *m;
                list_for_each_entry(m, &e.nh->grp_list, nh_list) linked |= m == &e;
                if (!linked)
                    abort();
                fuzz_fib::put(s, e.nh->id);
                fuzz_fib::put(s, e.weight);
            }
        } else {
            const auto *nhi = static_cast<const nexthop_single *>(nh->nh_info);
            if (nhi->nh_parent != nh)
                abort();
            fuzz_fib::put(s, nhi->family);
            fuzz_fib::put(s, nhi->reject_nh);
            fuzz_fib::put(s, nhi->fdb_nh);
            fuzz_fib::put(s, nhi->fib_nhc.nhc_oif);
            fuzz_fib::put(s, nhi->fib_nhc.nhc_gw.ipv6, 16);
        }
        const fib_info *fi;
        list_for_each_entry(fi, &nh->fi_list, nh_list) {
            if (fi->nh != nh)
                abort();
            fuzz_fib::put(s, fi->fib_priority);
        }
    }
    return s;
}

bool allowed(int err) { return fuzz_fib::allowed(err) || err == -ENOBUFS; }

void request(u8 family, u16 type, const u8 *msg, size_t len, unsigned int room)
{
    if (len < NLMSG_HDRLEN || len > 2048)
        return;
    auto *nlh = static_cast<nlmsghdr *>(malloc(len));
    memcpy(nlh, msg, len);
    nlh->nlmsg_len = (u32)len;
    nlh->nlmsg_type = type;
    sock ksk{};
    ksk.sk_net = &init_net;
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &ksk;
    netlink_cb(req)->portid = 77;
    netlink_ack_info ack{};
    seam_rtnl_sent_count = 0;
    const std::string before = nh_picture() + fuzz_fib::picture();
    const bool dump = (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP && type == RTM_GETNEXTHOP;
    rtnl_dumpit_func dumpit = seam_rtnl_dumpit(family, type);
    rtnl_doit_func doit = seam_rtnl_doit(family, type);
    if (!doit && !dumpit)
        doit = seam_rtnl_doit(0, type);
    if (dump && (dumpit || (dumpit = seam_rtnl_dumpit(0, type)))) {
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.extack = &ack;
        for (int round = 0; round < 16; round++) {
            skbuff *out = alloc_skb(room, GFP_KERNEL);
            out->sk = &ksk;
            rtnl_lock();
            const int ret = dumpit(out, &cb);
            rtnl_unlock();
            if (ret < 0 && !allowed(ret))
                abort();
            if (ret >= 0 && (unsigned int)ret != out->len)
                abort();
            for (unsigned int off = 0; off < out->len;) {
                const auto *h = reinterpret_cast<const nlmsghdr *>(out->data + off);
                if (h->nlmsg_len < (u32)NLMSG_HDRLEN || off + h->nlmsg_len > out->len || h->nlmsg_type != RTM_NEWNEXTHOP)
                    abort();
                off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
            }
            out->sk = nullptr;
            kfree_skb(out);
            if (ret <= 0)
                break;
        }
        if (nh_picture() + fuzz_fib::picture() != before)
            abort();
    } else if (doit) {
        rtnl_lock();
        const int err = doit(req, nlh, &ack);
        rtnl_unlock();
        if (err) {
            if (!allowed(err)) {
                fprintf(stderr, "request of type %u answered %d\n", type, err);
                abort();
            }
            if (nh_picture() + fuzz_fib::picture() != before) {
                fprintf(stderr, "refused request of type %u (%d, %s) changed the state\n", type, err,
                        ack.msg ? ack.msg : "");
                abort();
            }
        } else if (type == RTM_GETNEXTHOP && nh_picture() + fuzz_fib::picture() != before) {
            abort();
        }
    }
    fuzz_fib::check_sent();
    req->sk = nullptr;
    kfree_skb(req);
    free(nlh);
}

void remove_all()
{
    rtnl_lock();
    nexthop_netns *nn = nexthop_net(&init_net);
    while (rb_node *n = rb_first(&nn->nh_root)) {
        struct {
            nlmsghdr h;
            nexthop_msg m;
            u16 alen, atype;
            u32 id;
        } del{};
        del.h.nlmsg_len = sizeof del;
        del.h.nlmsg_type = RTM_DELNEXTHOP;
        del.alen = 8;
        del.atype = NHA_ID;
        del.id = container_of(n, nexthop, nh_rb)->id;
        sock ksk{};
        ksk.sk_net = &init_net;
        skbuff *req = alloc_skb(0, GFP_KERNEL);
        req->sk = &ksk;
        netlink_cb(req)->sk = &ksk;
        netlink_ack_info ack{};
        if (nexthop_rtm_del(req, &del.h, &ack))
            abort();
        req->sk = nullptr;
        kfree_skb(req);
    }
    nn->last_id_allocated = 0;
    rtnl_unlock();
}

int one_input(const uint8_t *data, size_t size)
{
    static bool started;
    fuzz_fib::start();
    if (!started) {
        started = true;
        if (nexthop_subsys_init())
            abort();
    }
    fuzz_fib::records(data, size, [](uint8_t op, const uint8_t *msg, size_t len) {
        static constexpr u8 families[] = {0, 2, 10, 7};
        static constexpr u16 types[] = {RTM_NEWNEXTHOP, RTM_DELNEXTHOP, RTM_GETNEXTHOP, RTM_GETNEXTHOP};
        const int kind = op & 3;
        std::string m(reinterpret_cast<const char *>(msg), len);
        if (kind == 3 && len >= NLMSG_HDRLEN) {
            // A dump request: the dump flags set.
            auto *h = reinterpret_cast<nlmsghdr *>(m.data());
            h->nlmsg_flags |= NLM_F_DUMP;
        }
        request(families[op >> 2 & 3], types[kind], reinterpret_cast<const u8 *>(m.data()), m.size(),
                120u + 400u * ((op >> 4) & 3));
    });
    remove_all();
    fuzz_fib::settle();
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
