// Generic netlink: the family registry with its ids and multicast group
// numbers, the dispatch of requests to do and dump handlers, the reply and
// multicast helpers and the controller family "nlctrl".
#include <net/genetlink.h>
#include <net/netlink_sock.h>
#include <net/net_namespace.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/idr.h>
#include <morvu/module.h>
#include <morvu/mutex.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/rwsem.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Keeps a registry of generic netlink families and routes each request to the family whose id is
// the message type. genl_register_family assigns the id and the multicast group numbers, then
// announces the family through the controller. Buffers pass from genl_rcv through netlink_rcv_skb
// to genl_rcv_msg, and the message flags select the do or the dump path. Receiving holds the
// registry semaphore for reading, while genl_mutex serialises the handlers of families without
// parallel_ops. genetlink_init registers the controller before it creates the sockets that serve
// it.
DEFINE_MUTEX(genl_mutex);
DECLARE_RWSEM(genl_registry_rwsem);
DEFINE_IDR(genl_family_map);
// Group numbers 0, 1, 16, 17 and 18 are reserved from the start.
u32 genl_group_bitmap_initial = 0x00070003u;
// Points at the static word until the first growth and at heap memory afterwards; genl_grow_bitmap
// tells the two cases apart by this address.
u32 *genl_group_bitmap = &genl_group_bitmap_initial;
unsigned int genl_group_words = 1;
// Counts the sockets between genl_sock_destroy_begin and genl_sock_destroy_end.
// genl_unregister_family does not finish until it is zero.
int genl_socks_being_destroyed;
DECLARE_WAIT_QUEUE_HEAD(genl_destroy_wait);
unsigned int genl_pernet_id;

struct genl_pernet {
    sock *sk;
};

constexpr int CAP_SYS_ADMIN_CAP = 21;

sock *genl_sock(net_namespace *net)
{
    // Before the per-namespace storage is registered the answer is null, which is how
    // genl_initial_sock_exists recognises the early phase of start-up.
    if (!net->gen || genl_pernet_id == 0)
        return nullptr;
    auto *p = static_cast<genl_pernet *>(net_generic(net, genl_pernet_id));
    return p ? p->sk : nullptr;
}

bool genl_initial_sock_exists() { return genl_sock(&init_net) != nullptr; }

const genl_family_record *genl_family_find_byid(unsigned int id)
{
    return static_cast<const genl_family_record *>(idr_find(&genl_family_map, id));
}

const genl_family_record *genl_family_find_byname(const char *name)
{
    int id = 0;
    void *p;
    // idr_get_next finds the first entry at or above id and stores its number there, so id must
    // move on by one or the same family would be found again.
    while ((p = idr_get_next(&genl_family_map, &id))) {
        auto *f = static_cast<const genl_family_record *>(p);
        if (!strcmp(f->name, name))
            return f;
        id++;
    }
    return nullptr;
}

unsigned int genl_op_count(const genl_family_record *family) { return family->n_ops + family->n_small_ops; }

// A compact operation borrows policy and maxattr from its family. The cleared record leaves start
// and done null, so a compact dump has neither callback.
void genl_expand_compact_op(const genl_family_record *family, const genl_compact_op_record *c, genl_op_record *op)
{
    *op = {};
    op->doit = c->doit;
    op->dumpit = c->dumpit;
    op->policy = family->policy;
    op->maxattr = family->maxattr;
    op->cmd = c->cmd;
    op->internal_flags = c->internal_flags;
    op->flags = c->flags;
    op->validate = c->validate;
}

// The i-th operation, full ones first.
void genl_get_op_by_index(const genl_family_record *family, unsigned int i, genl_op_record *op)
{
    if (i < family->n_ops) {
        *op = family->ops[i];
        // An operation without a policy takes policy and limit together, so that the two match.
        // One that has a policy but a zero maxattr borrows only the limit.
        if (!op->policy) {
            op->policy = family->policy;
            op->maxattr = family->maxattr;
        }
        if (!op->maxattr)
            op->maxattr = family->maxattr;
        return;
    }
    // The index runs on past the full operations: with 3 full and 2 compact ones, i = 4 means
    // small_ops[1].
    genl_expand_compact_op(family, &family->small_ops[i - family->n_ops], op);
}

// Compares the bare command numbers and builds a record only for the match. The record is a copy
// in the caller's storage, so it lasts no longer than that storage.
int genl_get_cmd(u8 cmd, const genl_family_record *family, genl_op_record *op)
{
    for (unsigned int i = 0; i < genl_op_count(family); i++) {
        const u8 c = i < family->n_ops ? family->ops[i].cmd : family->small_ops[i - family->n_ops].cmd;
        if (c == cmd) {
            genl_get_op_by_index(family, i, op);
            return 0;
        }
    }
    return -ENOENT;
}

// Commands must be unique across full and compact operations together, because genl_get_cmd stops
// at the first match and a second entry would never be reached. An operation without any handler
// is refused as well.
int genl_validate_ops(const genl_family_record *family)
{
    if (WARN_ON(family->n_ops && !family->ops) || WARN_ON(family->n_small_ops && !family->small_ops))
        return -EINVAL;
    const unsigned int n = genl_op_count(family);
    for (unsigned int i = 0; i < n; i++) {
        genl_op_record a;
        genl_get_op_by_index(family, i, &a);
        if (!a.dumpit && !a.doit)
            return -EINVAL;
        for (unsigned int j = i + 1; j < n; j++) {
            genl_op_record b;
            genl_get_op_by_index(family, j, &b);
            if (a.cmd == b.cmd)
                return -EINVAL;
        }
    }
    return 0;
}

// There is no range check, so the caller must keep n below genl_group_words * 32.
bool bitmap_bit(unsigned int n) { return (genl_group_bitmap[n / 32] >> (n % 32)) & 1; }

int genl_grow_bitmap(unsigned int add_words)
{
    const unsigned int words = genl_group_words + add_words;
    u32 *n;
    // The static word cannot be passed to krealloc, so the first growth copies it into fresh
    // zeroed memory. Later growths clear only the added words. On failure the old map and its size
    // stay in use.
    if (genl_group_bitmap == &genl_group_bitmap_initial) {
        n = static_cast<u32 *>(kcalloc(words, sizeof(u32), GFP_KERNEL));
        if (n)
            n[0] = genl_group_bitmap_initial;
    } else {
        n = static_cast<u32 *>(krealloc(genl_group_bitmap, words * sizeof(u32), GFP_KERNEL));
        if (n)
            memset(n + genl_group_words, 0, add_words * sizeof(u32));
    }
    if (!n)
        return -ENOMEM;
    genl_group_bitmap = n;
    genl_group_words = words;
    return 0;
}

// The lowest run of n free group numbers, marked taken.
int genl_reserve_groups(unsigned int n)
{
    // With the initial map, n = 1 returns 2. For n = 15 the run from 2 stops at the taken bit 16
    // and the search resumes at 19. That run meets the end of the map at 32, one word is added,
    // and 19 to 33 then fits, so 19 is returned.
    unsigned int start = 0;
    for (;;) {
        while (start < genl_group_words * 32 && bitmap_bit(start))
            start++;
        unsigned int i = start;
        while (i < start + n && i < genl_group_words * 32 && !bitmap_bit(i))
            i++;
        if (i == start + n)
            break;
        // The run hit the end of the map and not a taken bit. start is kept across the growth, so
        // the free tail of the old map still counts towards the run.
        if (i >= genl_group_words * 32) {
            int err = genl_grow_bitmap((n + 31) / 32);
            if (err)
                return err;
            continue;
        }
        // Bit i is taken, so no start at or below it can give a long enough run.
        start = i + 1;
    }
    for (unsigned int i = start; i < start + n; i++)
        genl_group_bitmap[i / 32] |= 1u << (i % 32);
    return (int)start;
}

void genl_release_group(unsigned int n)
{
    if (n / 32 < genl_group_words)
        genl_group_bitmap[n / 32] &= ~(1u << (n % 32));
}

int genl_validate_assign_mc_groups(genl_family_record *family)
{
    const unsigned int n = family->n_mcgrps;
    for (unsigned int i = 0; i < n; i++) {
        const char *name = family->mcgrps[i].name;
        // The terminator must lie within GENL_NAMSIZ bytes, because the message builders later
        // call strlen on the name.
        if (WARN_ON(!name[0] || memchr(name, 0, GENL_NAMSIZ) == nullptr))
            return -EINVAL;
    }
    if (!n)
        return 0;
    int first;
    // The fixed numbers are already set in the initial bitmap, so these families use them without
    // a reservation. Everyone else gets the lowest free run.
    if (family->id == GENL_ID_CTRL) {
        first = GENL_ID_CTRL;
    } else if (!strcmp(family->name, "NET_DM")) {
        first = 1;
    } else if (family->id == GENL_ID_VFS_DQUOT) {
        first = GENL_ID_VFS_DQUOT;
    } else if (family->id == GENL_ID_PMCRAID) {
        first = GENL_ID_PMCRAID;
    } else {
        first = genl_reserve_groups(n);
        if (first < 0)
            return first;
    }
    family->mcgrp_offset = (unsigned int)first;

    // During early start-up there is no socket yet whose group count could be adjusted.
    if (!genl_initial_sock_exists())
        return 0;
    int err = 0;
    // A family usable in every name space needs room for its groups on each generic netlink
    // socket; any other family needs it only on the socket of the initial one.
    if (family->netnsok) {
        netlink_table_grab();
        down_read(&net_rwsem);
        net_namespace *net;
        list_for_each_entry(net, &net_namespace_list, list) {
            sock *sk = genl_sock(net);
            if (!sk)
                continue;
            err = netlink_set_group_count_locked(sk, genl_group_words * 32);
            if (err)
                break;
        }
        up_read(&net_rwsem);
        netlink_table_ungrab();
    } else {
        err = netlink_set_group_count(genl_sock(&init_net), genl_group_words * 32);
    }
    if (err && first > 18) {
        for (unsigned int i = 0; i < n; i++)
            genl_release_group((unsigned int)first + i);
    }
    return err;
}

void genl_ctrl_event(int event, const genl_family_record *family, const genl_mcast_group_record *grp,
                     int grp_id);

} // namespace

void genl_lock() { mutex_lock(&genl_mutex); }
void genl_unlock() { mutex_unlock(&genl_mutex); }
sock *genl_sock_of(net_namespace *net) { return genl_sock(net); }

void genl_sock_destroy_begin() { genl_socks_being_destroyed++; }

void genl_sock_destroy_end()
{
    if (--genl_socks_being_destroyed == 0)
        wake_up(&genl_destroy_wait);
}

// The registry stores the pointer and writes the id and group offset into the record, so the
// record must stay in place until it is unregistered. A name already in use gives -EEXIST.
int genl_register_family(genl_family_record *family)
{
    int err = genl_validate_ops(family);
    if (err)
        return err;
    down_write(&genl_registry_rwsem);
    genl_lock();
    if (genl_family_find_byname(family->name)) {
        err = -EEXIST;
        goto errout_locked;
    }
    // A fixed id has start equal to end. The allocator excludes its upper bound, so passing end +
    // 1 leaves exactly one candidate, and a second claim on it fails.
    int start, end;
    if (!strcmp(family->name, "nlctrl")) {
        start = end = GENL_ID_CTRL;
    } else if (!strcmp(family->name, "pmcraid")) {
        start = end = GENL_ID_PMCRAID;
    } else if (!strcmp(family->name, "VFS_DQUOT")) {
        start = end = GENL_ID_VFS_DQUOT;
    } else {
        start = GENL_START_ALLOC;
        end = GENL_MAX_ID;
    }
    {
        // Fixed ids leave the cursor of the cyclic range alone.
        const int id = start == end ? idr_alloc(&genl_family_map, family, start, end + 1, GFP_KERNEL)
                                    : idr_alloc_cyclic(&genl_family_map, family, start, end + 1, GFP_KERNEL);
        if (id < 0) {
            err = id;
            goto errout_locked;
        }
        family->id = (unsigned int)id;
    }
    // Needs family->id to be set already, because the id selects the fixed group numbers. If it
    // fails, the id is given back so that no family without groups stays findable.
    err = genl_validate_assign_mc_groups(family);
    if (err) {
        idr_remove(&genl_family_map, family->id);
        goto errout_locked;
    }
    genl_unlock();
    up_write(&genl_registry_rwsem);

    // Both locks are released by now. Listeners hear of the family before they hear of its groups.
    genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
    for (unsigned int i = 0; i < family->n_mcgrps; i++)
        genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i], (int)(family->mcgrp_offset + i));
    return 0;

errout_locked:
    genl_unlock();
    up_write(&genl_registry_rwsem);
    return err;
}

int genl_unregister_family(const genl_family_record *family)
{
    genl_lock();
    down_write(&genl_registry_rwsem);
    // Comparing the pointer as well as the id turns away a record that was never registered, or
    // one whose id now belongs to another family.
    if (genl_family_find_byid(family->id) != family) {
        up_write(&genl_registry_rwsem);
        genl_unlock();
        return -ENOENT;
    }
    netlink_table_grab();
    down_read(&net_rwsem);
    net_namespace *net;
    list_for_each_entry(net, &net_namespace_list, list) {
        sock *sk = genl_sock(net);
        if (!sk)
            continue;
        // Members leave the groups before the numbers are released; otherwise a family that is
        // later given the same number would inherit these listeners.
        for (unsigned int i = 0; i < family->n_mcgrps; i++)
            netlink_clear_group_members(sk, family->mcgrp_offset + i);
    }
    up_read(&net_rwsem);
    netlink_table_ungrab();
    for (unsigned int i = 0; i < family->n_mcgrps; i++) {
        const unsigned int n = family->mcgrp_offset + i;
        // Number 1 belongs to NET_DM and stays marked as taken.
        if (n != 1)
            genl_release_group(n);
        // Sent after net_rwsem has been released above, because the multicast helper takes that
        // semaphore itself.
        genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], (int)n);
    }
    idr_remove(&genl_family_map, family->id);
    up_write(&genl_registry_rwsem);
    while (genl_socks_being_destroyed) {
        wait_entry wait;
        init_wait_entry(&wait, 0);
        // The task queues itself before it tests the counter again, so a wake-up that arrives
        // between the test and schedule is not lost. The outer loop handles wake-ups that come
        // while the counter is still above zero.
        prepare_to_wait(&genl_destroy_wait, &wait, TASK_UNINTERRUPTIBLE);
        if (genl_socks_being_destroyed)
            schedule();
        finish_wait(&genl_destroy_wait, &wait);
    }
    genl_unlock();
    genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
    return 0;
}

// Returns the address just past the generic header, where the family's own header of hdrsize bytes
// begins, or null if the message could not be added. Filling the family header is left to the
// caller.
void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family_record *family, int flags, u8 cmd)
{
    nlmsg_header *nlh = nlmsg_put(skb, portid, seq, (int)family->id, GENL_HDRLEN + (int)family->hdrsize, flags);
    if (!nlh)
        return nullptr;
    auto *hdr = static_cast<genl_message_header *>(nlmsg_data(nlh));
    hdr->cmd = cmd;
    hdr->version = (u8)family->version;
    hdr->reserved = 0;
    return (u8 *)nlmsg_data(nlh) + GENL_HDRLEN;
}

int genlmsg_reply(skbuff *skb, genl_request_info *info)
{
    const int err = netlink_unicast(genl_sock(info->net), skb, info->snd_portid, 1);
    // A successful unicast returns a positive byte count. Passed on by a do handler, it would
    // reach netlink_rcv_skb as a nonzero result and be sent back as an error.
    return err > 0 ? 0 : err;
}

int genlmsg_multicast_netns(const genl_family_record *family, net_namespace *net, skbuff *skb, u32 portid,
                            unsigned int group, gfp_t flags)
{
    // group is an index within the family, from 0 to n_mcgrps - 1; a larger one would land on
    // another family's number once the offset is added. The buffer is freed here too, so the
    // caller gives it up whatever the result.
    if (group >= family->n_mcgrps) {
        WARN_ON_ONCE(1);
        kfree_skb(skb);
        return -EINVAL;
    }
    group += family->mcgrp_offset;
    netlink_cb(skb)->dst_group = group;
    return netlink_broadcast(genl_sock(net), skb, portid, group, flags);
}

int genlmsg_multicast_allns(const genl_family_record *family, skbuff *skb, u32 portid, unsigned int group,
                            gfp_t flags)
{
    if (group >= family->n_mcgrps) {
        WARN_ON_ONCE(1);
        kfree_skb(skb);
        return -EINVAL;
    }
    group += family->mcgrp_offset;
    bool delivered = false;
    int err = 0;
    net_namespace *prev = nullptr;
    down_read(&net_rwsem);
    net_namespace *net;
    list_for_each_entry(net, &net_namespace_list, list) {
        if (!genl_sock(net))
            continue;
        // Sending lags one name space behind the walk, so that the original buffer is left for the
        // last one. With sockets in A, B and C, A and B get clones and C gets the original.
        if (prev) {
            skbuff *tmp = skb_clone(skb, flags);
            if (!tmp) {
                err = -ENOMEM;
                goto error;
            }
            netlink_cb(tmp)->dst_group = group;
            err = netlink_broadcast(genl_sock(prev), tmp, portid, group, flags);
            // -ESRCH means that nobody listens in that name space and does not stop the walk. If
            // no other error occurs, one successful delivery is enough for a result of 0.
            if (!err)
                delivered = true;
            else if (err != -ESRCH)
                goto error;
        }
        prev = net;
    }
    up_read(&net_rwsem);
    if (!prev) {
        kfree_skb(skb);
        return -ESRCH;
    }
    netlink_cb(skb)->dst_group = group;
    err = netlink_broadcast(genl_sock(prev), skb, portid, group, flags);
    if (!err)
        delivered = true;
    else if (err != -ESRCH)
        return err;
    return delivered ? 0 : -ESRCH;
error:
    up_read(&net_rwsem);
    kfree_skb(skb);
    return err;
}

void genl_notify(const genl_family_record *family, skbuff *skb, genl_request_info *info, u32 group, gfp_t flags)
{
    if (group >= family->n_mcgrps) {
        WARN_ON_ONCE(1);
        kfree_skb(skb);
        return;
    }
    sock *sk = genl_sock(info->net);
    // The requester is sent its own copy only if the request carried NLM_F_ECHO. Without a request
    // header there is nobody to report to.
    const int report = info->nlhdr ? (info->nlhdr->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
    (void)nlmsg_notify(sk, skb, info->snd_portid, family->mcgrp_offset + group, report, flags);
}

// ---------------------------------------------------------------------------
// Dispatch

namespace {

// Has three outcomes: null if the operation takes no attributes, an error pointer, or an array the
// caller must kfree. Callers therefore test with IS_ERR and must not take null for a failure.
const netlink_attribute **genl_parse_request_attrs(const genl_family_record *, const nlmsg_header *nlh,
                                                   netlink_ack_details *extack, const genl_op_record *op,
                                                   int hdrlen, bool strict)
{
    if (!op->maxattr)
        return nullptr;
    // The array is indexed by attribute type, and types run from 0 to maxattr, so a maxattr of 10
    // needs 11 slots.
    auto **attrs = static_cast<const netlink_attribute **>(
        kmalloc_array(op->maxattr + 1, sizeof(const netlink_attribute *), GFP_KERNEL));
    if (!attrs)
        return ERR_PTR<const netlink_attribute *>(-ENOMEM);
    if ((int)nlh->nlmsg_len < NLMSG_HDRLEN + hdrlen) {
        extack->msg = "Invalid header length";
        kfree(attrs);
        return ERR_PTR<const netlink_attribute *>(-EINVAL);
    }
    const int err = __nla_parse(attrs, (int)op->maxattr, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen),
                                op->policy, strict ? NLV_STRICT : 0, extack);
    if (err) {
        kfree(attrs);
        return ERR_PTR<const netlink_attribute *>(err);
    }
    return attrs;
}

// Carries the request from genl_family_rcv_msg_dumpit to genl_dump_start_step. It lives on the
// stack of the former, so it may be used only during the start callback, which runs before
// __netlink_dump_start returns.
struct genl_dump_setup {
    const genl_family_record *family;
    const nlmsg_header *nlh;
    netlink_ack_details *extack;
    const genl_op_record *op;
    int hdrlen;
};

// Swaps the short-lived setup in cb->data for a heap genl_dump_info that lasts as long as the
// dump. The family's own start callback runs after the swap, so it already sees the parsed
// attributes.
int genl_dump_start_step(netlink_dump_context *cb)
{
    auto *ctx = static_cast<const genl_dump_setup *>(cb->data);
    const genl_op_record *op = ctx->op;
    const netlink_attribute **attrs = nullptr;
    if (!(op->validate & GENL_DONT_VALIDATE_DUMP)) {
        // Tested here as well because genl_parse_request_attrs returns before its own length check
        // when the operation has no attributes.
        if ((int)ctx->nlh->nlmsg_len < NLMSG_HDRLEN + ctx->hdrlen)
            return -EINVAL;
        attrs = genl_parse_request_attrs(ctx->family, ctx->nlh, ctx->extack, op, ctx->hdrlen,
                                         !(op->validate & GENL_DONT_VALIDATE_DUMP_STRICT));
        if (IS_ERR(attrs))
            return (int)PTR_ERR(attrs);
    }
    auto *info = static_cast<genl_dump_info *>(kzalloc(sizeof(genl_dump_info), GFP_KERNEL));
    if (!info) {
        kfree(attrs);
        return -ENOMEM;
    }
    info->family = ctx->family;
    // Copied by value: op points into the stack frame of genl_family_rcv_msg, which is gone when
    // later buffers are dumped.
    info->op = *op;
    info->attrs = attrs;
    cb->data = info;
    int rc = 0;
    if (op->start) {
        if (!ctx->family->parallel_ops)
            genl_lock();
        rc = op->start(cb);
        if (!ctx->family->parallel_ops)
            genl_unlock();
    }
    // A dump that failed to start gets no done call, so everything allocated above is freed here.
    if (rc) {
        kfree(attrs);
        kfree(info);
        cb->data = nullptr;
    }
    return rc;
}

// Takes the mutex for one buffer at a time, not for the whole dump, so requests of other families
// can run between two buffers.
int genl_lock_dumpit(skbuff *skb, netlink_dump_context *cb)
{
    const genl_op_record *op = &genl_dumpit_info(cb)->op;
    genl_lock();
    const int rc = op->dumpit(skb, cb);
    genl_unlock();
    return rc;
}

int genl_parallel_dumpit(skbuff *skb, netlink_dump_context *cb)
{
    return genl_dumpit_info(cb)->op.dumpit(skb, cb);
}

// The family's done callback runs first because it may still reach info and the attributes through
// cb; only then are they freed.
int genl_dump_done(netlink_dump_context *cb)
{
    auto *info = const_cast<genl_dump_info *>(genl_dumpit_info(cb));
    int rc = 0;
    if (!info)
        return 0;
    if (info->op.done) {
        if (!info->family->parallel_ops)
            genl_lock();
        rc = info->op.done(cb);
        if (!info->family->parallel_ops)
            genl_unlock();
    }
    kfree(info->attrs);
    kfree(info);
    cb->data = nullptr;
    return rc;
}

int genl_family_rcv_msg_dumpit(const genl_family_record *family, skbuff *skb, nlmsg_header *nlh,
                               netlink_ack_details *extack, const genl_op_record *op, int hdrlen, net_namespace *net)
{
    if (!op->dumpit)
        return -EOPNOTSUPP;
    genl_dump_setup ctx = {family, nlh, extack, op, hdrlen};
    netlink_dump_request c = {};
    c.start = genl_dump_start_step;
    c.dump = family->parallel_ops ? genl_parallel_dumpit : genl_lock_dumpit;
    c.done = genl_dump_done;
    c.data = &ctx;
    c.module = family->module;
    // The caller holds genl_mutex, but the start, dump and done steps each take it themselves, so
    // keeping it would deadlock in the first of them. It is taken again afterwards because
    // genl_rcv_msg will release it.
    if (!family->parallel_ops)
        genl_unlock();
    const int err = __netlink_dump_start(genl_sock(net), skb, nlh, &c);
    if (!family->parallel_ops)
        genl_lock();
    return err;
}

int genl_family_rcv_msg_doit(const genl_family_record *family, skbuff *skb, nlmsg_header *nlh,
                             netlink_ack_details *extack, const genl_op_record *op, int hdrlen, net_namespace *net)
{
    if (!op->doit)
        return -EOPNOTSUPP;
    // For an operation whose maxattr is 0 this is null, so its handler must not index info->attrs.
    const netlink_attribute **attrs =
        genl_parse_request_attrs(family, nlh, extack, op, hdrlen, !(op->validate & GENL_DONT_VALIDATE_STRICT));
    if (IS_ERR(attrs))
        return (int)PTR_ERR(attrs);
    genl_request_info info = {};
    info.snd_seq = nlh->nlmsg_seq;
    info.snd_portid = netlink_cb(skb)->portid;
    info.nlhdr = nlh;
    info.genlhdr = static_cast<genl_message_header *>(nlmsg_data(nlh));
    info.userhdr = (u8 *)nlmsg_data(nlh) + GENL_HDRLEN;
    info.attrs = attrs;
    info.net = net;
    info.extack = extack;
    int err = 0;
    // A failing pre_doit skips both doit and post_doit, so it has to undo its own work. Once
    // pre_doit has passed, post_doit runs even if doit fails.
    if (family->pre_doit) {
        err = family->pre_doit(op, skb, &info);
        if (err)
            goto out;
    }
    err = op->doit(skb, &info);
    if (family->post_doit)
        family->post_doit(op, skb, &info);
out:
    kfree(attrs);
    return err;
}

int genl_family_rcv_msg(const genl_family_record *family, skbuff *skb, nlmsg_header *nlh,
                        netlink_ack_details *extack)
{
    net_namespace *net = sock_net(skb->sk);
    // Outside the initial name space such a family gives the same answer as an unknown id.
    if (!family->netnsok && !net_eq(net, &init_net))
        return -ENOENT;
    const int hdrlen = GENL_HDRLEN + (int)family->hdrsize;
    // hdrlen covers the generic header and the family's own, so a message that passes holds both
    // in full before hdr->cmd is read.
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
        return -EINVAL;
    auto *hdr = static_cast<const genl_message_header *>(nlmsg_data(nlh));
    genl_op_record op;
    if (genl_get_cmd(hdr->cmd, family, &op))
        return -EOPNOTSUPP;
    if ((op.flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    if ((op.flags & GENL_UNS_ADMIN_PERM) && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    // NLM_F_DUMP is made of two bits, 0x100 and 0x200, and both must be set. A message with only
    // 0x100 goes to the do handler.
    if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP)
        return genl_family_rcv_msg_dumpit(family, skb, nlh, extack, &op, hdrlen, net);
    return genl_family_rcv_msg_doit(family, skb, nlh, extack, &op, hdrlen, net);
}

int genl_rcv_msg(skbuff *skb, nlmsg_header *nlh, netlink_ack_details *extack)
{
    const genl_family_record *family = genl_family_find_byid(nlh->nlmsg_type);
    if (!family)
        return -ENOENT;
    // The flag is read again after the handler to decide on the unlock, so parallel_ops must not
    // change while the family is registered.
    if (!family->parallel_ops)
        genl_lock();
    const int err = genl_family_rcv_msg(family, skb, nlh, extack);
    if (!family->parallel_ops)
        genl_unlock();
    return err;
}

void genl_rcv(skbuff *skb)
{
    // Held over the whole buffer so that a family found by id stays registered while its handler
    // runs. ctrl_getfamily gives it up for a while to load a module.
    down_read(&genl_registry_rwsem);
    netlink_rcv_skb(skb, genl_rcv_msg);
    up_read(&genl_registry_rwsem);
}

// ---------------------------------------------------------------------------
// The controller family

extern genl_family_record genl_ctrl;

// Adds one complete message or nothing. If an attribute does not fit, all that was written since
// the header is cancelled, so the buffer still ends after its last whole message; ctrl_dumpfamily
// relies on this.
int ctrl_fill_info(const genl_family_record *family, u32 portid, u32 seq, u32 flags, skbuff *skb, u8 cmd)
{
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put(skb, CTRL_ATTR_FAMILY_NAME, (int)strlen(family->name) + 1, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
        nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
        nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
        nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
        goto nla_put_failure;
    if (genl_op_count(family)) {
        netlink_attribute *nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
        if (!nla_ops)
            goto nla_put_failure;
        // The nest carries no nested bit on the wire.
        nla_ops->type = CTRL_ATTR_OPS;
        // Nest types are positions counted from 1; the command itself is in CTRL_ATTR_OP_ID. The
        // DUMP, DO and HASPOL bits are derived from the record and added to the flags the family
        // declared.
        for (unsigned int i = 0; i < genl_op_count(family); i++) {
            genl_op_record op;
            genl_get_op_by_index(family, i, &op);
            u32 op_flags = op.flags;
            if (op.dumpit)
                op_flags |= GENL_CMD_CAP_DUMP;
            if (op.doit)
                op_flags |= GENL_CMD_CAP_DO;
            if (op.policy)
                op_flags |= GENL_CMD_CAP_HASPOL;
            netlink_attribute *nest = nla_nest_start(skb, (int)i + 1);
            if (!nest)
                goto nla_put_failure;
            nest->type = (u16)(i + 1);
            if (nla_put_u32(skb, CTRL_ATTR_OP_ID, op.cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_ops);
    }
    if (family->n_mcgrps) {
        netlink_attribute *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
        if (!nla_grps)
            goto nla_put_failure;
        nla_grps->type = CTRL_ATTR_MCAST_GROUPS;
        for (unsigned int i = 0; i < family->n_mcgrps; i++) {
            const genl_mcast_group_record *grp = &family->mcgrps[i];
            netlink_attribute *nest = nla_nest_start(skb, (int)i + 1);
            if (!nest)
                goto nla_put_failure;
            nest->type = (u16)(i + 1);
            if (nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, family->mcgrp_offset + i) ||
                nla_put(skb, CTRL_ATTR_MCAST_GRP_NAME, (int)strlen(grp->name) + 1, grp->name))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_grps);
    }
    genlmsg_end(skb, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

int ctrl_fill_mcgrp_info(const genl_family_record *family, const genl_mcast_group_record *grp, int grp_id,
                         u32 portid, u32 seq, u32 flags, skbuff *skb, u8 cmd)
{
    // Uses the same nesting as the group list in ctrl_fill_info, with a single entry at position
    // 1, so a listener can parse both messages alike.
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put(skb, CTRL_ATTR_FAMILY_NAME, (int)strlen(family->name) + 1, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id))
        goto nla_put_failure;
    {
        netlink_attribute *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
        if (!nla_grps)
            goto nla_put_failure;
        nla_grps->type = CTRL_ATTR_MCAST_GROUPS;
        netlink_attribute *nest = nla_nest_start(skb, 1);
        if (!nest)
            goto nla_put_failure;
        nest->type = 1;
        if (nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, (u32)grp_id) ||
            nla_put(skb, CTRL_ATTR_MCAST_GRP_NAME, (int)strlen(grp->name) + 1, grp->name))
            goto nla_put_failure;
        nla_nest_end(skb, nest);
        nla_nest_end(skb, nla_grps);
    }
    genlmsg_end(skb, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

int ctrl_dumpfamily(skbuff *skb, netlink_dump_context *cb)
{
    net_namespace *net = sock_net(skb->sk);
    // args[0] holds how many visible families earlier buffers have covered. If the third does not
    // fit, n goes to 3 and back to 2, so the next call skips two and tries the third again.
    const long fams_to_skip = cb->args[0];
    long n = 0;
    int id = 0;
    void *p;
    while ((p = idr_get_next(&genl_family_map, &id))) {
        auto *rt = static_cast<const genl_family_record *>(p);
        id++;
        if (!rt->netnsok && !net_eq(net, &init_net))
            continue;
        if (n++ < fams_to_skip)
            continue;
        if (ctrl_fill_info(rt, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
                           CTRL_CMD_NEWFAMILY) < 0) {
            n--;
            break;
        }
    }
    cb->args[0] = n;
    // When every family is skipped nothing is added, and the length of 0 ends the dump.
    return (int)skb->len;
}

// Failure comes back as an error pointer and not as null, so callers check with IS_ERR.
skbuff *ctrl_build_family_msg(const genl_family_record *family, u32 portid, u32 seq, u8 cmd)
{
    skbuff *skb = nlmsg_new(NLMSG_GOODSIZE - NLMSG_HDRLEN, GFP_KERNEL);
    if (!skb)
        return ERR_PTR<skbuff>(-ENOBUFS);
    const int err = ctrl_fill_info(family, portid, seq, 0, skb, cmd);
    if (err < 0) {
        kfree_skb(skb);
        return ERR_PTR<skbuff>(err);
    }
    return skb;
}

int ctrl_getfamily(skbuff *skb, genl_request_info *info)
{
    const genl_family_record *res = nullptr;
    int err = -EINVAL;
    if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
        res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
        err = -ENOENT;
    }
    // If both attributes are present the name decides, because its lookup replaces the result
    // found by id.
    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        const char *name = static_cast<const char *>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
        res = genl_family_find_byname(name);
        // Only an administrator's request may name a module to load: the
        // text is the user's. No modules are loadable here either way.
        if (!res && netlink_capable(skb, CAP_NET_ADMIN)) {
            // A module being loaded would register its family through genl_register_family, which
            // needs both locks, so neither may be held while waiting for it. The registry can
            // change in the meantime, hence the second lookup.
            genl_unlock();
            up_read(&genl_registry_rwsem);
            (void)request_module("net-pf-%d-proto-%d-family-%s", AF_NETLINK, NETLINK_GENERIC, name);
            down_read(&genl_registry_rwsem);
            genl_lock();
            res = genl_family_find_byname(name);
        }
        err = -ENOENT;
    }
    if (!res)
        return err;
    if (!res->netnsok && !net_eq(info->net, &init_net))
        return -ENOENT;
    skbuff *msg = ctrl_build_family_msg(res, info->snd_portid, info->snd_seq, CTRL_CMD_NEWFAMILY);
    if (IS_ERR(msg))
        return (int)PTR_ERR(msg);
    return genlmsg_reply(msg, info);
}

// Get-policy dump state, kept in the dump context's scratch area.
struct ctrl_dump_policy_ctx {
    // Allocated while the dump starts and freed by ctrl_dumppolicy_done, or by
    // ctrl_dumppolicy_start itself if adding one of several policies fails.
    policy_walk_state *state;
    const genl_family_record *rt;
    u16 fam_id;
    // The next operation to report, so that a full buffer can be continued at the same place.
    u8 opidx;
    u8 op;
    u8 ops_done : 1, single_op : 1;
};
// The state is laid over cb->ctx and must not outgrow it. With 8-byte pointers the members take 21
// bytes, padded to 24.
static_assert(sizeof(ctrl_dump_policy_ctx) <= 48);

constexpr nla_policy policy_entry(u8 type, u16 len)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

// Indexed by attribute type: 1 is the family id, 2 the name of at most GENL_NAMSIZ - 1 characters,
// and 10 the operation. The empty entries keep these positions in place.
constexpr nla_policy ctrl_policy_policy[] = {
    {},
    policy_entry(NLA_TYPE_U16, 0),
    policy_entry(NLA_TYPE_NUL_STRING, GENL_NAMSIZ - 1),
    {}, {}, {}, {}, {}, {}, {},
    policy_entry(NLA_TYPE_U32, 0),
};

int ctrl_dumppolicy_start(netlink_dump_context *cb)
{
    const genl_dump_info *info = genl_dumpit_info(cb);
    auto *ctx = reinterpret_cast<ctrl_dump_policy_ctx *>(cb->ctx);
    const netlink_attribute **tb = info->attrs;
    if (!tb[CTRL_ATTR_FAMILY_ID] && !tb[CTRL_ATTR_FAMILY_NAME])
        return -EINVAL;
    // Here the id wins over the name, the reverse of ctrl_getfamily. A name is first turned into
    // an id, so that both ways share the lookup below.
    if (tb[CTRL_ATTR_FAMILY_ID]) {
        ctx->fam_id = nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
    } else {
        const genl_family_record *rt =
            genl_family_find_byname(static_cast<const char *>(nla_data(tb[CTRL_ATTR_FAMILY_NAME])));
        if (!rt)
            return -ENOENT;
        ctx->fam_id = (u16)rt->id;
    }
    const genl_family_record *rt = genl_family_find_byid(ctx->fam_id);
    if (!rt)
        return -ENOENT;
    ctx->rt = rt;
    int err;
    if (tb[CTRL_ATTR_OP]) {
        ctx->single_op = 1;
        ctx->op = (u8)nla_get_u32(tb[CTRL_ATTR_OP]);
        genl_op_record op;
        if (genl_get_cmd(ctx->op, rt, &op)) {
            cb->extack->bad_attr = tb[CTRL_ATTR_OP];
            return -ENOENT;
        }
        // A single operation without a policy is an error, while the loop below passes over such
        // operations and fails only if none has a policy.
        if (!op.policy)
            return -ENODATA;
        return policy_walk_add(&ctx->state, op.policy, op.maxattr);
    }
    for (unsigned int i = 0; i < genl_op_count(rt); i++) {
        genl_op_record op;
        genl_get_op_by_index(rt, i, &op);
        if (op.policy) {
            err = policy_walk_add(&ctx->state, op.policy, op.maxattr);
            // The done callback is not run after a failed start, so policies collected so far must
            // be released here.
            if (err) {
                policy_walk_free(ctx->state);
                ctx->state = nullptr;
                return err;
            }
        }
    }
    if (!ctx->state)
        return -ENODATA;
    return 0;
}

// Begins each message of the policy dump with the same prefix, the headers and the family id. Null
// means the buffer is full, with nothing half written left behind.
void *ctrl_dumppolicy_prep(skbuff *skb, netlink_dump_context *cb)
{
    auto *ctx = reinterpret_cast<ctrl_dump_policy_ctx *>(cb->ctx);
    void *hdr = genlmsg_put(skb, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, &genl_ctrl, NLM_F_MULTI,
                            CTRL_CMD_GETPOLICY);
    if (!hdr)
        return nullptr;
    if (nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, ctx->fam_id)) {
        genlmsg_cancel(skb, hdr);
        return nullptr;
    }
    return hdr;
}

// Returns 0 both when a message was written and when there is nothing to report. A nonzero result
// means the buffer is full and the same operation has to be tried again in the next one.
int ctrl_dumppolicy_put_op(skbuff *skb, netlink_dump_context *cb, const genl_op_record *op)
{
    auto *ctx = reinterpret_cast<ctrl_dump_policy_ctx *>(cb->ctx);
    if (!op->policy)
        return 0;
    // Leaves out an operation whose policy applies to no request: it has no do handler, and its
    // dump is missing or does not validate attributes.
    if (!op->doit && (!op->dumpit || (op->validate & GENL_DONT_VALIDATE_DUMP)))
        return 0;
    void *hdr = ctrl_dumppolicy_prep(skb, cb);
    if (!hdr)
        return -ENOBUFS;
    netlink_attribute *nest_pol = nla_nest_start(skb, CTRL_ATTR_OP_POLICY);
    if (!nest_pol)
        goto err;
    {
        netlink_attribute *nest_op = nla_nest_start(skb, op->cmd);
        if (!nest_op)
            goto err;
        // Do and dump requests share the operation's one policy, so both attributes carry the same
        // index.
        const u32 idx = (u32)policy_walk_index(ctx->state, op->policy, op->maxattr);
        if (op->doit && nla_put_u32(skb, CTRL_ATTR_POLICY_DO, idx))
            goto err;
        if (op->dumpit && !(op->validate & GENL_DONT_VALIDATE_DUMP) &&
            nla_put_u32(skb, CTRL_ATTR_POLICY_DUMP, idx))
            goto err;
        nla_nest_end(skb, nest_op);
    }
    nla_nest_end(skb, nest_pol);
    genlmsg_end(skb, hdr);
    return 0;
err:
    genlmsg_cancel(skb, hdr);
    return -ENOBUFS;
}

int ctrl_dumppolicy(skbuff *skb, netlink_dump_context *cb)
{
    auto *ctx = reinterpret_cast<ctrl_dump_policy_ctx *>(cb->ctx);
    // The dump has two phases: first the messages that map operations to policy indexes, then the
    // policies themselves. ops_done keeps the first phase from being repeated when a later buffer
    // continues the second.
    if (!ctx->ops_done) {
        if (ctx->single_op) {
            genl_op_record op;
            if (!genl_get_cmd(ctx->op, ctx->rt, &op) && ctrl_dumppolicy_put_op(skb, cb, &op))
                return (int)skb->len;
        } else {
            for (; ctx->opidx < genl_op_count(ctx->rt); ctx->opidx++) {
                genl_op_record op;
                genl_get_op_by_index(ctx->rt, ctx->opidx, &op);
                // Returning from inside the loop leaves opidx on the operation that did not fit,
                // so the next call starts with it.
                if (ctrl_dumppolicy_put_op(skb, cb, &op))
                    return (int)skb->len;
            }
        }
        ctx->ops_done = 1;
    }
    // Stopping with policies still pending is normal: the buffer is handed over as it is and the
    // next call goes on. A call that adds nothing returns 0 and so ends the dump.
    while (policy_walk_pending(ctx->state)) {
        void *hdr = ctrl_dumppolicy_prep(skb, cb);
        if (!hdr)
            break;
        netlink_attribute *nest = nla_nest_start(skb, CTRL_ATTR_POLICY);
        if (!nest || policy_walk_next(skb, ctx->state)) {
            genlmsg_cancel(skb, hdr);
            break;
        }
        nla_nest_end(skb, nest);
        genlmsg_end(skb, hdr);
    }
    return (int)skb->len;
}

int ctrl_dumppolicy_done(netlink_dump_context *cb)
{
    auto *ctx = reinterpret_cast<ctrl_dump_policy_ctx *>(cb->ctx);
    policy_walk_free(ctx->state);
    ctx->state = nullptr;
    return 0;
}

// Both commands share one policy table but stop at different limits: 2 admits only id and name, 10
// also admits the operation. GENL_DONT_VALIDATE_DUMP leaves the attributes of a family dump
// unparsed, so ctrl_dumpfamily must not read them.
constexpr genl_op_record genl_ctrl_ops[] = {
    {.doit = ctrl_getfamily,
     .start = nullptr,
     .dumpit = ctrl_dumpfamily,
     .done = nullptr,
     .policy = ctrl_policy_policy,
     .maxattr = 2,
     .cmd = CTRL_CMD_GETFAMILY,
     .internal_flags = 0,
     .flags = 0,
     .validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP},
    {.doit = nullptr,
     .start = ctrl_dumppolicy_start,
     .dumpit = ctrl_dumppolicy,
     .done = ctrl_dumppolicy_done,
     .policy = ctrl_policy_policy,
     .maxattr = 10,
     .cmd = CTRL_CMD_GETPOLICY,
     .internal_flags = 0,
     .flags = 0,
     .validate = 0},
};

constexpr genl_mcast_group_record genl_ctrl_groups[] = {{"notify", 0, 0}};

// The zero id and mcgrp_offset are placeholders that genl_register_family overwrites, so the
// record cannot be const.
genl_family_record genl_ctrl = {
    .id = 0,
    .hdrsize = 0,
    .name = "nlctrl",
    .version = 2,
    .maxattr = 0,
    .mcgrp_offset = 0,
    .netnsok = 1,
    .parallel_ops = 0,
    .n_ops = 2,
    .n_small_ops = 0,
    .n_mcgrps = 1,
    .policy = nullptr,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .ops = genl_ctrl_ops,
    .small_ops = nullptr,
    .mcgrps = genl_ctrl_groups,
    .module = nullptr,
};

// Announcements are best effort: if a message cannot be built or sent, the event is dropped and
// the caller is not told.
void genl_ctrl_event(int event, const genl_family_record *family, const genl_mcast_group_record *grp, int grp_id)
{
    // The controller's own registration happens before any socket exists, so it ends here without
    // an announcement.
    if (!genl_initial_sock_exists())
        return;
    skbuff *msg;
    switch (event) {
    case CTRL_CMD_NEWFAMILY:
    case CTRL_CMD_DELFAMILY:
        WARN_ON(grp);
        msg = ctrl_build_family_msg(family, 0, 0, (u8)event);
        break;
    case CTRL_CMD_NEWMCAST_GRP:
    case CTRL_CMD_DELMCAST_GRP:
        // A group event without a group is a programming error, since the message is built from
        // grp->name.
        BUG_ON(!grp);
        msg = nlmsg_new(NLMSG_GOODSIZE - NLMSG_HDRLEN, GFP_KERNEL);
        if (msg && ctrl_fill_mcgrp_info(family, grp, grp_id, 0, 0, 0, msg, (u8)event) < 0) {
            kfree_skb(msg);
            msg = nullptr;
        }
        if (!msg)
            msg = ERR_PTR<skbuff>(-ENOBUFS);
        break;
    default:
        return;
    }
    if (IS_ERR(msg))
        return;
    // A family confined to the initial name space is announced only there. The group argument 0 is
    // the index of "notify" within the controller, not a global number.
    if (!family->netnsok)
        (void)genlmsg_multicast_netns(&genl_ctrl, &init_net, msg, 0, 0, GFP_KERNEL);
    else
        (void)genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0, GFP_ATOMIC);
}

// A user socket joining a group: the family's group flags decide.
int genl_bind(net_namespace *net, int group)
{
    int ret = 0;
    down_read(&genl_registry_rwsem);
    int id = 0;
    void *p;
    while ((p = idr_get_next(&genl_family_map, &id))) {
        auto *f = static_cast<const genl_family_record *>(p);
        id++;
        // The upper end is exclusive: an offset of 19 with 3 groups covers 19 to 21. A group that
        // belongs to no family leaves ret at 0, so joining it is allowed.
        if (group < (int)f->mcgrp_offset || group >= (int)(f->mcgrp_offset + f->n_mcgrps))
            continue;
        const genl_mcast_group_record *grp = &f->mcgrps[group - (int)f->mcgrp_offset];
        if ((grp->flags & GENL_UNS_ADMIN_PERM_GROUP) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
            ret = -EPERM;
        if ((grp->cap_sys_admin & GENL_CAP_SYS_ADMIN_GROUP) && !ns_capable(net->user_ns, CAP_SYS_ADMIN_CAP))
            ret = -EPERM;
        break;
    }
    up_read(&genl_registry_rwsem);
    return ret;
}

int genl_pernet_init(net_namespace *net)
{
    netlink_kernel_config cfg = {};
    cfg.input = genl_rcv;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    cfg.bind = genl_bind;
    sock *sk = netlink_kernel_create(net, NETLINK_GENERIC, &cfg);
    // Without the socket of the initial name space generic netlink cannot work at all, so that
    // failure stops the system. For any other name space only its own setup fails.
    if (!sk && net_eq(net, &init_net))
        panic("GENL: Cannot initialize generic netlink\n");
    if (!sk)
        return -ENOMEM;
    static_cast<genl_pernet *>(net_generic(net, genl_pernet_id))->sk = sk;
    return 0;
}

void genl_pernet_exit(net_namespace *net)
{
    auto *p = static_cast<genl_pernet *>(net_generic(net, genl_pernet_id));
    netlink_kernel_release(p->sk);
    // Cleared so that genl_sock reports no socket from now on and the walks over all name spaces
    // pass this one by.
    p->sk = nullptr;
}

pernet_ops genl_pernet_ops = {
    .init = genl_pernet_init, .exit = genl_pernet_exit, .id = &genl_pernet_id, .size = sizeof(genl_pernet)};

} // namespace

int genetlink_init()
{
    // The registry needs no socket, so the controller can be entered first. register_pernet_subsys
    // then runs genl_pernet_init for the name spaces that exist, and their sockets find the
    // controller in place from the first request.
    int err = genl_register_family(&genl_ctrl);
    if (!err)
        err = register_pernet_subsys(&genl_pernet_ops);
    if (err)
        panic("GENL: Cannot register controller: %d\n", err);
    return 0;
}
