// Rule requests of arbitrary bytes (new, delete, dump) against a fresh
// test-only rule family holding the three default rules, one permanent.
// After every request the list is ordered by priority, the goto counts match
// the list, and every goto points at the first rule of its target priority
// exactly when one exists; a refused request leaves the list, its sequence
// and the listeners as they were; a dump holds whole messages only.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "fuzz_neigh_seeds.h"
#include "host_names.h"
#include "seam.h"
#include "seam_pid.h"
#include "seam_rtnl.h"
#include <morvu/sched.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/skbuff.h>
#include <morvu/err.h>

void seam_rcu_quiescent();

namespace {

using namespace std::string_view_literals;

// Decimal 99 is 0x63, the first byte of the rule header in the seeds. check_dump insists on this
// family in each dumped rule.
constexpr int FAM = 99;
// The hooks are stubs with fixed results, so whether a request passes depends on the generic rule
// code. t_compare reports a match for whatever it gets, so the family itself does not keep a
// delete from finding its rule.
int t_action(policy_rule *, flowi_common *, int, rule_lookup_arg *) { return 0; }
int t_match(policy_rule *, flowi_common *, int) { return 1; }
int t_configure(policy_rule *, skbuff *, fib_rule_hdr *, const netlink_attribute **, netlink_ack_info *) { return 0; }
int t_compare(policy_rule *, fib_rule_hdr *, const netlink_attribute **) { return 1; }
int t_fill(policy_rule *, skbuff *, fib_rule_hdr *) { return 0; }

// Left zeroed here and filled once by start(), which must run before the first registration
// because t_family points at this table.
constinit nla_policy t_policy[FRA_MAX + 1] = {};

// A constant template. Each input registers it again and then works on the ops that
// fib_rules_register returns, so the empty list and zero counts here are the starting state.
const rule_family_ops t_family = {
    .family = FAM,
    .list = {},
    .rule_size = sizeof(policy_rule),
    .addr_size = 4,
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .fib_rules_seq = 0,
    .action = t_action,
    .suppress = nullptr,
    .match = t_match,
    .configure = t_configure,
    .del = nullptr,
    .compare = t_compare,
    .fill = t_fill,
    .nlmsg_payload = nullptr,
    .flush_cache = nullptr,
    .nlgroup = 8,
    .policy = t_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

// Records: op (0 new, 1 delete, 2 dump, 3 strict dump), length (2 bytes,
// little-endian), then the message from its netlink header on; the
// header's length field is set to the record's.
#define HDR(type) "\x00\x00\x00\x00" type "\x05\x00\x01\x00\x00\x00\x00\x00\x00\x00"
// Twelve bytes with the action at offset 7. With the 16 bytes of HDR a bare request is 28 bytes,
// hence the record length 0x1c; each 8-byte attribute adds to that, giving 0x24 for one and 0x2c
// for two.
#define FRH(action) "\x63\x00\x00\x00\x00\x00\x00" action "\x00\x00\x00\x00"
// The sv suffix carries the literal's full length. The data is full of zero bytes, and the first
// seed even starts with one, so a view built from a plain char pointer would be empty.
const std::string_view seeds[] = {
    // a rule with no priority, then one at 0xffffffff, then its delete
    "\x00\x1c\x00" HDR("\x20\x00") FRH("\x01")
    "\x00\x24\x00" HDR("\x20\x00") FRH("\x01") "\x08\x00\x06\x00\xff\xff\xff\xff"
    "\x01\x24\x00" HDR("\x21\x00") FRH("\x01") "\x08\x00\x06\x00\xff\xff\xff\xff"sv,
    // goto 100 unresolved, then its target, then the target deleted
    "\x00\x2c\x00" HDR("\x20\x00") FRH("\x02") "\x08\x00\x06\x00\x05\x00\x00\x00\x08\x00\x04\x00\x64\x00\x00\x00"
    "\x00\x24\x00" HDR("\x20\x00") FRH("\x01") "\x08\x00\x06\x00\x64\x00\x00\x00"
    "\x01\x24\x00" HDR("\x21\x00") FRH("\x01") "\x08\x00\x06\x00\x64\x00\x00\x00"
    "\x02\x1c\x00" HDR("\x22\x00") FRH("\x00") ""sv,
    // goto at 0xffffffff: backward
    "\x00\x2c\x00" HDR("\x20\x00") FRH("\x02") "\x08\x00\x06\x00\xff\xff\xff\xff\x08\x00\x04\x00\x01\x00\x00\x00"sv,
    // the permanent rule's delete, a miss
    "\x01\x24\x00" HDR("\x21\x00") FRH("\x00") "\x08\x00\x06\x00\x00\x00\x00\x00"
    "\x01\x24\x00" HDR("\x21\x00") FRH("\x00") "\x08\x00\x06\x00\x09\x00\x00\x00"sv,
    // source address lengths 0 and 33, nested attribute past the end
    "\x00\x20\x00" HDR("\x20\x00") "\x63\x00\x20\x00\x00\x00\x00\x01\x00\x00\x00\x00\x04\x00\x02\x00"
    "\x00\x44\x00" HDR("\x20\x00") "\x63\x00\x21\x00\x00\x00\x00\x01\x00\x00\x00\x00"
    "\x25\x00\x02\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20\x21\x00\x00\x00"
    "\x00\x20\x00" HDR("\x20\x00") FRH("\x01") "\x40\x00\x03\x80"sv,
    // strict dump with a table byte; short header
    "\x03\x1c\x00" HDR("\x22\x00") "\x63\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x18\x00" HDR("\x20\x00") "\x63\x00\x00\x00\x00\x00\x00\x00"sv,
    // interface names, uid and port ranges
    "\x00\x38\x00" HDR("\x20\x00") FRH("\x01") "\x08\x00\x03\x00lo0\x00\x0c\x00\x14\x00\x05\x00\x00\x00\x01\x00\x00\x00"
    "\x08\x00\x17\x00\x00\x01\x00\x02"sv,
};

// Two equal views mean the same rule objects in the same order with the same fields, since rule
// and ctarget compare by address.
struct rule_view {
    const policy_rule *rule;
    u32 pref, table, target, flags;
    u8 action;
    const policy_rule *ctarget;
    bool operator==(const rule_view &) const = default;
};

// A delete may free a rule that an earlier view still names, so the pointers in a view are for
// comparing only and must not be followed.
std::vector<rule_view> view(rule_family_ops *ops)
{
    std::vector<rule_view> v;
    policy_rule *r;
    list_for_each_entry(r, &ops->rules_list, list)
        v.push_back({r, r->pref, r->table, r->target, r->flags, r->action, r->ctarget});
    return v;
}

// Recomputes the goto state from the list alone and compares it with what the rule code stored.
// For a goto 100 with no rule at 100, ctarget must be null and the rule counts as unresolved; once
// a rule at 100 exists, ctarget must point at it and the count drops again.
void check_list(rule_family_ops *ops)
{
    const std::vector<rule_view> v = view(ops);
    int gotos = 0, unresolved = 0;
    for (size_t i = 0; i < v.size(); i++) {
        // Equal priorities are allowed, so several rules may share a goto's target priority.
        if (i && v[i - 1].pref > v[i].pref)
            abort();
        if (v[i].action != FR_ACT_GOTO) {
            if (v[i].ctarget)
                abort();
            continue;
        }
        gotos++;
        const policy_rule *first = nullptr;
        // The search runs from the head of the list, so among rules of equal priority it settles
        // on the earliest one.
        for (const rule_view &w : v)
            if (w.pref == v[i].target) {
                first = w.rule;
                break;
            }
        if (v[i].ctarget != first)
            abort();
        unresolved += !first;
    }
    if (ops->nr_goto_rules != gotos || ops->unresolved_rules != unresolved)
        abort();
}

// Checks one buffer of a dump, which may hold just a part of the rules; that is why the caller
// passes whole as false. A failed round is not parsed.
void check_dump(const skbuff *out, int ret, size_t rules, bool whole)
{
    if (ret < 0)
        return;
    if ((unsigned int)ret != out->len)
        abort();
    size_t count = 0;
    for (unsigned int off = 0; off < out->len; count++) {
        const auto *h = reinterpret_cast<const nlmsg_header *>(out->data + off);
        // The length must be checked before the type and family are read. It also guarantees
        // progress: a message of length 0 would leave off where it is and the loop would not end.
        if (h->nlmsg_len < (u32)NLMSG_HDRLEN + sizeof(fib_rule_hdr) || off + h->nlmsg_len > out->len)
            abort();
        if (h->nlmsg_type != RTM_NEWRULE || static_cast<const fib_rule_hdr *>(nlmsg_data(h))->family != FAM)
            abort();
        // Messages start on 4-byte boundaries, so one of 61 bytes puts the next 64 bytes further
        // on.
        off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
    }
    if (whole && count != rules)
        abort();
}

// Zero is not in the set, so callers ask only after they have seen a failure.
bool allowed(int err)
{
    switch (err) {
    case -EINVAL:
    case -ERANGE:
    case -EAFNOSUPPORT:
    case -EEXIST:
    case -ENOENT:
    case -EPERM:
        return true;
    default:
        return false;
    }
}

void start()
{
    static bool started;
    // Stands before the guard because it is wanted for each input, while the rest of the setup
    // runs once.
    seam_enter_process(50);
    if (started)
        return;
    started = true;
    skb_caches_init();
    net_defaults_init();
    net_namespace_init();
    // Gives each attribute a default type first, so the loop has to come before the exceptions
    // below.
    for (int i = 1; i <= FRA_MAX; i++)
        t_policy[i].type = NLA_TYPE_U32;
    t_policy[FRA_IIFNAME].type = NLA_TYPE_STRING;
    t_policy[FRA_OIFNAME].type = NLA_TYPE_STRING;
    t_policy[FRA_TUN_ID].type = NLA_TYPE_U64;
    t_policy[FRA_L3MDEV].type = NLA_TYPE_U8;
    t_policy[FRA_PROTOCOL].type = NLA_TYPE_U8;
    t_policy[FRA_IP_PROTO].type = NLA_TYPE_U8;
    // Only the type is set for the ranges and addresses; their policy length stays 0, so the table
    // itself states no size for them.
    t_policy[FRA_UID_RANGE].type = NLA_TYPE_BINARY;
    t_policy[FRA_SPORT_RANGE].type = NLA_TYPE_BINARY;
    t_policy[FRA_DPORT_RANGE].type = NLA_TYPE_BINARY;
    t_policy[FRA_SRC].type = NLA_TYPE_BINARY;
    t_policy[FRA_DST].type = NLA_TYPE_BINARY;
    if (fib_notifier_init() || fib_rules_init())
        abort();
}

int one_input(const uint8_t *data, size_t size)
{
    start();
    rule_family_ops *ops = fib_rules_register(&t_family, &init_net);
    if (IS_ERR(ops))
        abort();
    // Priorities 0, 32766 and 32767. The first is permanent, so a delete aimed at it has to be
    // refused, which one of the seeds tries.
    if (fib_default_rule_add(ops, 0, 255, FIB_RULE_PERMANENT) || fib_default_rule_add(ops, 32766, 254, 0) ||
        fib_default_rule_add(ops, 32767, 253, 0))
        abort();
    sock ksk{};
    ksk.sk_net = &init_net;
    for (int n = 0; n < 16 && size >= 3; n++) {
        const int op = data[0] & 3;
        size_t len = data[1] | (size_t)data[2] << 8;
        data += 3;
        size -= 3;
        // A record that claims more than is left gets the remaining bytes, which keeps the copy
        // and the advance of data inside the input.
        if (len > size)
            len = size;
        const uint8_t *msg = data;
        data += len;
        size -= len;
        // data has already moved past the record, so skipping it leaves the next one correctly
        // aligned.
        if (len < NLMSG_HDRLEN || len > 2048)
            continue;
        // Exact size, so a read past the message is caught.
        auto *nlh = static_cast<nlmsg_header *>(malloc(len));
        memcpy(nlh, msg, len);
        // Makes the header agree with the allocation whatever the input said, so the handlers are
        // not told of bytes beyond the block.
        nlh->nlmsg_len = (u32)len;
        // The buffer stays empty; it only tells the handlers which socket and port the request
        // came from.
        skbuff *req = alloc_skb(0, GFP_KERNEL);
        req->sk = &ksk;
        netlink_cb(req)->sk = &ksk;
        netlink_cb(req)->portid = 77;
        netlink_ack_info ack{};
        const std::vector<rule_view> before = view(ops);
        const u32 seq = ops->fib_rules_seq;
        // Reset for each request, so that the count below covers this one alone.
        seam_rtnl_sent_count = 0;
        if (op < 2) {
            nlh->nlmsg_type = op == 0 ? RTM_NEWRULE : RTM_DELRULE;
            rtnl_lock();
            const int err = (op == 0 ? fib_nl_newrule : fib_nl_delrule)(req, nlh, &ack);
            rtnl_unlock();
            const std::vector<rule_view> after = view(ops);
            if (err) {
                if (!allowed(err) || after != before || ops->fib_rules_seq != seq || seam_rtnl_sent_count)
                    abort();
            } else {
                // Adding (size_t)-1 wraps around to a subtraction: with 4 rules before, a delete
                // must leave 3.
                if (after.size() != before.size() + (op == 0 ? 1 : (size_t)-1))
                    abort();
                if (seam_rtnl_sent_count != 1)
                    abort(); // one notification of the change
            }
        } else {
            netlink_dump_context cb = {};
            cb.skb = req;
            cb.nlh = nlh;
            cb.extack = &ack;
            cb.strict_check = op == 3;
            // The same cb goes into each round, so a dump that did not fit can resume where it
            // stopped. One that needs more than 8 rounds is cut off without complaint.
            for (int round = 0; round < 8; round++) {
                // data[-1] is the last byte of the message just taken, which exists because len is
                // at least a header. Its low two bits choose 120, 320, 520 or 720 bytes.
                const unsigned int room = 120u + 200u * (data[-1] & 3);
                skbuff *out = alloc_skb(room, GFP_KERNEL);
                out->sk = &ksk;
                rtnl_lock();
                const int ret = seam_rtnl_dumpit(0, RTM_GETRULE)(out, &cb);
                rtnl_unlock();
                if (ret < 0 && !allowed(ret))
                    abort();
                check_dump(out, ret, 0, false);
                out->sk = nullptr;
                kfree_skb(out);
                if (ret <= 0)
                    break;
            }
            if (view(ops) != before)
                abort();
        }
        check_list(ops);
        // ksk lives on this stack frame and no reference was taken for the buffer, so it is
        // detached before the free.
        req->sk = nullptr;
        kfree_skb(req);
        free(nlh);
    }
    fib_rules_unregister(ops);
    // RCU holds back frees until readers have passed a quiescent state, so these calls belong
    // after the unregister and before the next input registers the family again.
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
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
