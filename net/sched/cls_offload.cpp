// Hardware offload of filter blocks: binding a block to the devices of its
// qdiscs (their own setup call or the indirect drivers), replaying the
// block's filters to a new callback, the calls through which kinds hand a
// filter to every callback while counting where it is in hardware, and the
// translation of a filter's actions into flow actions.
#include <net/pkt_cls.h>
#include <net/cls_exts.h>
#include <net/tc_act_params.h>
#include <net/flow_offload.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/err.h>

// Connects a block's filters with the drivers that can run them in hardware. A bind or unbind
// builds a request, passes it to the device or the indirect drivers, and applies the callback list
// that comes back, with cb_lock held for writing. Filter calls then walk the block's callbacks
// with cb_lock held for reading, taking the rtnl lock first if lockeddevcnt shows that a callback
// needs it. Each filter's flags and count, together with the block's offloadcnt, record what is in
// hardware, and offloadcnt decides whether a device without offload may join. Translating actions
// into flow entries stands apart and undoes all its entries when one fails.
static void set_msg(netlink_ack_info *ack, const char *msg)
{
    if (ack)
        ack->msg = msg;
}

static bool tcf_block_offload_in_use(tcf_block *block) { return __atomic_load_n(&block->offloadcnt, __ATOMIC_RELAXED); }

// A record that a driver never put on a list of its own has zero links.
static void driver_list_unlink(flow_block_cb *block_cb)
{
    // list_del leaves LIST_POISON1 behind in next, so the second test keeps a record the driver
    // has already removed from being unlinked twice.
    if (block_cb->driver_list.next && block_cb->driver_list.next != LIST_POISON1)
        list_del(&block_cb->driver_list);
}

// Walks the filters of all chains and has each kind add itself to, or remove itself from, this one
// callback. Errors stop the walk only when adding; a removal carries on to the end whatever the
// kinds return.
static int tcf_block_playback_offloads(tcf_block *block, flow_setup_cb_t cb, void *cb_priv, bool add,
                                       bool offload_in_use, netlink_ack_info *ack)
{
    int err = 0;
    for (tcf_chain *chain = tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
        for (tcf_classifier *tp = tcf_get_next_proto(chain, nullptr, true); tp;
             tp = tcf_get_next_proto(chain, tp, true)) {
            if (tp->ops->reoffload) {
                err = tp->ops->reoffload(tp, add, cb, cb_priv, ack);
                if (err && add) {
                    // The walk holds a reference on the current filter and chain and drops them as
                    // it moves on, so leaving early has to put both by hand.
                    tcf_proto_put(tp, true, nullptr);
                    tcf_chain_put(chain);
                    goto unwind;
                }
            } else if (add && offload_in_use) {
                // A kind that cannot replay its filters is a problem only if the block already has
                // filters in hardware; otherwise it is passed over.
                set_msg(ack, "Filter HW offload failed - classifier without re-offloading support");
                err = -EOPNOTSUPP;
                tcf_proto_put(tp, true, nullptr);
                tcf_chain_put(chain);
                goto unwind;
            }
        }
    }
    return 0;
// Removal goes to the whole block, including filters this callback was never given. The nested
// call passes add as false and so cannot reach this label again, which limits the recursion to one
// level.
unwind:
    (void)tcf_block_playback_offloads(block, cb, cb_priv, false, offload_in_use, ack);
    return err;
}

// Replays the block's filters to each new callback and lets the callbacks join the block only when
// all have accepted. On failure the request's callbacks are freed and the block's list is
// unchanged.
static int tcf_block_bind(tcf_block *block, flow_block_offload *bo)
{
    int i = 0, err = 0;
    for (auto *block_cb : list_items(&bo->cb_list, &flow_block_cb::list)) {
        err = tcf_block_playback_offloads(block, block_cb->cb, block_cb->cb_priv, true,
                                          tcf_block_offload_in_use(block), bo->extack);
        if (err)
            goto unroll;
        if (!bo->unlocked_driver_cb)
            block->lockeddevcnt++;
        // Counts the callbacks that took the full replay, which tells the unroll how many to undo.
        i++;
    }
    // Spliced in one step after the loop, so filter calls never find a callback that lacks the
    // older filters.
    list_splice(&bo->cb_list, &block->flow_blk.cb_list);
    return 0;
unroll:
    for (auto *block_cb : list_items(&bo->cb_list, &flow_block_cb::list).safe()) {
        driver_list_unlink(block_cb);
        // If the third of three callbacks fails, i is 2: the first two get their filters removed
        // and their lock count taken back. The third is just freed, because its playback has
        // already unwound itself.
        if (i-- > 0) {
            list_del(&block_cb->list);
            (void)tcf_block_playback_offloads(block, block_cb->cb, block_cb->cb_priv, false,
                                              tcf_block_offload_in_use(block), nullptr);
            if (!bo->unlocked_driver_cb)
                block->lockeddevcnt--;
        }
        flow_block_cb_free(block_cb);
    }
    return err;
}

static void tcf_block_unbind(tcf_block *block, flow_block_offload *bo)
{
    // The filters are removed through the callback before its record is freed. The safe form of
    // the walk is needed because the current item is deleted inside the loop.
    for (auto *block_cb : list_items(&bo->cb_list, &flow_block_cb::list).safe()) {
        (void)tcf_block_playback_offloads(block, block_cb->cb, block_cb->cb_priv, false,
                                          tcf_block_offload_in_use(block), nullptr);
        list_del(&block_cb->list);
        flow_block_cb_free(block_cb);
        if (!bo->unlocked_driver_cb)
            block->lockeddevcnt--;
    }
}

static int tcf_block_setup(tcf_block *block, flow_block_offload *bo)
{
    switch (bo->command) {
    case FLOW_BLOCK_BIND:
        return tcf_block_bind(block, bo);
    case FLOW_BLOCK_UNBIND:
        tcf_block_unbind(block, bo);
        return 0;
    default:
        WARN_ON_ONCE(1);
        return -EOPNOTSUPP;
    }
}

static void tcf_block_offload_init(flow_block_offload *bo, net_device *dev, Qdisc *sch, u32 command,
                                   u32 binder_type, tcf_block *block, netlink_ack_info *ack)
{
    *bo = {};
    bo->command = command;
    bo->binder_type = binder_type;
    // A block with index 0 is private to its qdisc; any other index can be shared.
    bo->block_shared = block->index != 0;
    bo->net = dev_net(dev);
    bo->block = &block->flow_blk;
    INIT_LIST_HEAD(&bo->cb_list);
    bo->extack = ack;
    bo->sch = sch;
    // Drivers put new callbacks on cb_list, while this pointer shows them those the block already
    // has.
    bo->cb_list_head = &block->flow_blk.cb_list;
}

// Handed to the indirect drivers as their cleanup call. It rebuilds an unbind request from what
// the callback record saved, then goes through the same unbind path as a qdisc would.
static void tc_block_indr_cleanup(flow_block_cb *block_cb)
{
    auto *block = static_cast<tcf_block *>(block_cb->indr.data);
    net_device *dev = block_cb->indr.dev;
    flow_block_offload bo;
    tcf_block_offload_init(&bo, dev, block_cb->indr.sch, FLOW_BLOCK_UNBIND, block_cb->indr.binder_type, block,
                           nullptr);
    // The rtnl lock is taken before cb_lock, the same order as in tc_cb_lock; the reverse could
    // deadlock against it.
    rtnl_lock();
    down_write(&block->cb_lock);
    driver_list_unlink(block_cb);
    // Moving the record to the local list takes it off the block and limits the unbind to this one
    // callback.
    list_move(&block_cb->list, &bo.cb_list);
    tcf_block_unbind(block, &bo);
    up_write(&block->cb_lock);
    rtnl_unlock();
}

// The caller holds cb_lock for writing. A device with its own setup call decides the result alone;
// for others the indirect drivers are asked and the answer is -EOPNOTSUPP in any case.
static int tcf_block_offload_cmd(tcf_block *block, net_device *dev, Qdisc *sch, u32 binder_type, u32 command,
                                 netlink_ack_info *ack)
{
    flow_block_offload bo;
    tcf_block_offload_init(&bo, dev, sch, command, binder_type, block, ack);
    if (dev->dev_ops && dev->dev_ops->ndo_setup_tc) {
        const int err = dev->dev_ops->ndo_setup_tc(dev, TC_SETUP_BLOCK, &bo);
        if (err < 0) {
            // Lack of support gets no message because the bind path may still turn it into
            // success.
            if (err != -EOPNOTSUPP)
                set_msg(ack, "Driver ndo_setup_tc failed");
            return err;
        }
        return tcf_block_setup(block, &bo);
    }
    (void)flow_indr_dev_setup_offload(dev, sch, TC_SETUP_BLOCK, block, &bo, tc_block_indr_cleanup);
    (void)tcf_block_setup(block, &bo);
    // Returned even if indirect drivers supplied callbacks, so bind and unbind both count such a
    // device in nooffloaddevcnt.
    return -EOPNOTSUPP;
}

int tcf_block_offload_bind(tcf_block *block, Qdisc *q, tcf_block_binding *ei, netlink_ack_info *ack)
{
    net_device *dev = qdisc_dev(q);
    int err;
    down_write(&block->cb_lock);
    // Filters already in hardware would be missing on a device whose offload is switched off, so
    // it may not join such a block.
    if (dev->dev_ops && dev->dev_ops->ndo_setup_tc && !(dev->features & NETIF_F_HW_TC) &&
        tcf_block_offload_in_use(block)) {
        set_msg(ack, "Bind to offloaded block failed as dev has offload disabled");
        err = -EOPNOTSUPP;
        goto out;
    }
    err = tcf_block_offload_cmd(block, dev, q, ei->binder_type, FLOW_BLOCK_BIND, ack);
    if (err == -EOPNOTSUPP) {
        // With filters in hardware the error stands and the bind fails. Otherwise the device joins
        // in software, and its presence is counted so that filters which insist on hardware are
        // refused later.
        if (tcf_block_offload_in_use(block))
            goto out;
        block->nooffloaddevcnt++;
        err = 0;
    }
out:
    up_write(&block->cb_lock);
    return err;
}

void tcf_block_offload_unbind(tcf_block *block, Qdisc *q, tcf_block_binding *ei)
{
    down_write(&block->cb_lock);
    const int err = tcf_block_offload_cmd(block, qdisc_dev(q), q, ei->binder_type, FLOW_BLOCK_UNBIND, nullptr);
    // Mirrors the bind: a device that answered -EOPNOTSUPP then was counted, so the same answer
    // here takes it out again. The warning guards the counter against wrapping below zero.
    if (err == -EOPNOTSUPP) {
        if (!WARN_ON(block->nooffloaddevcnt == 0))
            block->nooffloaddevcnt--;
    }
    up_write(&block->cb_lock);
}

// Callback calls. The configuration lock comes before cb_lock, as in the
// bind path; a block with callbacks that need it makes every call take it.

static bool tc_cb_lock(tcf_block *block, bool rtnl_held)
{
    // Read without cb_lock, so this is only a first guess that is checked again once the lock is
    // held.
    bool take_rtnl = __atomic_load_n(&block->lockeddevcnt, __ATOMIC_RELAXED) && !rtnl_held;
    for (;;) {
        if (take_rtnl)
            rtnl_lock();
        down_read(&block->cb_lock);
        // The count is stable under cb_lock. If a callback that needs the rtnl lock appeared after
        // the first read, cb_lock is released and both are taken in the right order. The second
        // round always returns, because take_rtnl is then true.
        if (rtnl_held || take_rtnl || !block->lockeddevcnt)
            return take_rtnl;
        up_read(&block->cb_lock);
        take_rtnl = true;
    }
}

static void tc_cb_unlock(tcf_block *block, bool took_rtnl)
{
    up_read(&block->cb_lock);
    // Releases the rtnl lock only if tc_cb_lock took it, so a lock the caller brought along stays
    // held.
    if (took_rtnl)
        rtnl_unlock();
}

// Returns how many callbacks accepted. With err_stop the first error ends the walk and is
// returned; without it errors are skipped, so three callbacks of which one fails give 2. The
// caller holds cb_lock.
static int __tc_setup_cb_call(tcf_block *block, int type, void *type_data, bool err_stop)
{
    int ok_count = 0;
    for (auto *block_cb : list_items(&block->flow_blk.cb_list, &flow_block_cb::list)) {
        const int err = block_cb->cb(type, type_data, block_cb->cb_priv);
        if (err) {
            if (err_stop)
                return err;
        } else {
            ok_count++;
        }
    }
    return ok_count;
}

static void tcf_block_offload_inc(tcf_block *block, u32 *flags)
{
    // The flag makes this idempotent: a filter adds at most one to offloadcnt, however many
    // callbacks hold it.
    if (*flags & TCA_CLS_FLAGS_IN_HW)
        return;
    *flags |= TCA_CLS_FLAGS_IN_HW;
    // Atomic because filter calls hold cb_lock only for reading and can run side by side.
    __atomic_add_fetch(&block->offloadcnt, 1, __ATOMIC_RELAXED);
}

static void tcf_block_offload_dec(tcf_block *block, u32 *flags)
{
    if (!(*flags & TCA_CLS_FLAGS_IN_HW))
        return;
    *flags &= ~TCA_CLS_FLAGS_IN_HW;
    __atomic_sub_fetch(&block->offloadcnt, 1, __ATOMIC_RELAXED);
}

// Moves the block's count only when the filter's own count leaves or reaches zero. Going from 0 to
// 2 adds one to offloadcnt, 2 to 1 changes nothing there, and 1 to 0 takes one away.
static void tc_cls_offload_cnt_update(tcf_block *block, unsigned int *cnt, u32 *flags, unsigned int diff, bool add)
{
    if (add) {
        if (!*cnt)
            tcf_block_offload_inc(block, flags);
        *cnt += diff;
    } else {
        *cnt -= diff;
        if (!*cnt)
            tcf_block_offload_dec(block, flags);
    }
}

// Forgets the filter's hardware state in one go, whatever its count was. A filter that was not in
// hardware leaves offloadcnt alone.
static void tc_cls_offload_cnt_reset(tcf_block *block, unsigned int *cnt, u32 *flags)
{
    tcf_block_offload_dec(block, flags);
    *cnt = 0;
}

// For calls that change no filter count. The result is the number of callbacks that accepted, or
// the first error if err_stop is set.
int tc_setup_cb_call(tcf_block *block, int type, void *type_data, bool err_stop, bool rtnl_held)
{
    const bool took = tc_cb_lock(block, rtnl_held);
    const int ok_count = __tc_setup_cb_call(block, type, type_data, err_stop);
    tc_cb_unlock(block, took);
    return ok_count;
}

int tc_setup_cb_add(tcf_block *block, tcf_classifier *tp, int type, void *type_data, bool err_stop, u32 *flags,
                    unsigned int *in_hw_count, bool rtnl_held)
{
    const bool took = tc_cb_lock(block, rtnl_held);
    int ok_count;
    // err_stop marks a filter that must be in hardware, which cannot hold while some device on the
    // block has no offload.
    if (block->nooffloaddevcnt && err_stop) {
        ok_count = -EOPNOTSUPP;
        goto out;
    }
    ok_count = __tc_setup_cb_call(block, type, type_data, err_stop);
    if (ok_count < 0)
        goto out;
    if (tp->ops->hw_add)
        tp->ops->hw_add(tp, type_data);
    // Zero acceptances is still success: the filter then runs in software and its flag stays
    // clear. The helpers return a count, but this call reports only 0 or an error.
    if (ok_count > 0)
        tc_cls_offload_cnt_update(block, in_hw_count, flags, (unsigned int)ok_count, true);
out:
    tc_cb_unlock(block, took);
    return ok_count < 0 ? ok_count : 0;
}

int tc_setup_cb_replace(tcf_block *block, tcf_classifier *tp, int type, void *type_data, bool err_stop,
                        u32 *old_flags, unsigned int *old_in_hw_count, u32 *new_flags, unsigned int *new_in_hw_count,
                        bool rtnl_held)
{
    const bool took = tc_cb_lock(block, rtnl_held);
    int ok_count;
    if (block->nooffloaddevcnt && err_stop) {
        ok_count = -EOPNOTSUPP;
        goto out;
    }
    // The old filter is written off before the callbacks run, so if they fail it no longer counts
    // as being in hardware. The early refusal above leaves its state untouched.
    tc_cls_offload_cnt_reset(block, old_in_hw_count, old_flags);
    if (tp->ops->hw_del)
        tp->ops->hw_del(tp, type_data);
    ok_count = __tc_setup_cb_call(block, type, type_data, err_stop);
    if (ok_count < 0)
        goto out;
    if (tp->ops->hw_add)
        tp->ops->hw_add(tp, type_data);
    if (ok_count > 0)
        tc_cls_offload_cnt_update(block, new_in_hw_count, new_flags, (unsigned int)ok_count, true);
out:
    tc_cb_unlock(block, took);
    return ok_count < 0 ? ok_count : 0;
}

int tc_setup_cb_destroy(tcf_block *block, tcf_classifier *tp, int type, void *type_data, bool err_stop, u32 *flags,
                        unsigned int *in_hw_count, bool rtnl_held)
{
    const bool took = tc_cb_lock(block, rtnl_held);
    const int ok_count = __tc_setup_cb_call(block, type, type_data, err_stop);
    // The counts are cleared even when a callback fails, since the filter is going away. The reset
    // comes under the same lock as the call, so a bind cannot see one without the other.
    tc_cls_offload_cnt_reset(block, in_hw_count, flags);
    if (tp->ops->hw_del)
        tp->ops->hw_del(tp, type_data);
    tc_cb_unlock(block, took);
    return ok_count < 0 ? ok_count : 0;
}

// Reaches a single callback, not the block's list, and takes no lock itself. The count therefore
// moves by one, up for an add and down for a removal.
int tc_setup_cb_reoffload(tcf_block *block, tcf_classifier *, bool add, flow_setup_cb_t cb, int type,
                          void *type_data, void *cb_priv, u32 *flags, unsigned int *in_hw_count)
{
    const int err = cb(type, type_data, cb_priv);
    if (err) {
        // A filter that skips software has nowhere else to run, so its failure counts. Other
        // failures return 0 and leave the count as it was, which lets the playback continue.
        if (add && (*flags & TCA_CLS_FLAGS_SKIP_SW))
            return err;
    } else {
        tc_cls_offload_cnt_update(block, in_hw_count, flags, 1, add);
    }
    return 0;
}

// Flow-action translation.

static u32 tc_act_hw_stats(u8 hw_stats)
{
    // Zero has its own meaning here: no hardware statistics at all. Values up to the ANY mask pass
    // through unchanged, and larger ones warn and fall back to no preference.
    if (hw_stats == 0)
        return FLOW_ACTION_HW_STATS_DISABLED;
    if (hw_stats <= TCA_ACT_HW_STATS_ANY)
        return hw_stats;
    WARN_ON_ONCE(1);
    return FLOW_ACTION_HW_STATS_DONT_CARE;
}

static void tc_free_copy(const void *p) { kfree(p); }

// Visits the whole list, filled or not, so entries must start out zeroed. Clearing the pointers
// afterwards makes a second cleanup harmless.
static void tc_cleanup_entries(flow_action_list *flow_action)
{
    for (unsigned int i = 0; i < flow_action->num_entries; i++) {
        flow_action_entry *entry = &flow_action->entries[i];
        flow_action_cookie_destroy(entry->cookie);
        entry->cookie = nullptr;
        if (entry->destructor)
            entry->destructor(entry->destructor_priv);
        entry->destructor = nullptr;
    }
}

void tc_cleanup_flow_action(flow_action_list *flow_action) { tc_cleanup_entries(flow_action); }

static int tc_setup_gact(flow_action_entry *entry, const tcf_action *a)
{
    const int v = a->tcfa_action;
    if (v == TC_ACT_OK) {
        entry->id = FLOW_ACTION_ACCEPT;
    } else if (v == TC_ACT_SHOT) {
        entry->id = FLOW_ACTION_DROP;
    } else if (v == TC_ACT_TRAP) {
        entry->id = FLOW_ACTION_TRAP;
    } else if (tc_act_is_goto_chain(v)) {
        entry->id = FLOW_ACTION_GOTO;
        // The verdict carries the chain number in its low bits, so a goto to chain 5 is masked
        // down to 5.
        entry->chain_index = (u32)v & TC_ACT_EXT_VAL_MASK;
    } else {
        return -EOPNOTSUPP;
    }
    return 0;
}

static int tc_setup_mirred(flow_action_entry *entry, tcf_action *a)
{
    // Indexed by the mirred mode. The zero in front is filler, since modes below TCA_EGRESS_REDIR
    // are refused before the lookup.
    static constexpr u32 ids[] = {0, FLOW_ACTION_REDIRECT, FLOW_ACTION_MIRRED, FLOW_ACTION_REDIRECT_INGRESS,
                                  FLOW_ACTION_MIRRED_INGRESS};
    const int mode = tcf_action_priv<tcf_mirred_params>(a)->eaction;
    if (mode < TCA_EGRESS_REDIR || mode > TCA_INGRESS_MIRROR || !a->ops->get_dev)
        return -EOPNOTSUPP;
    entry->id = ids[mode];
    // get_dev also supplies the destructor, which the cleanup later calls with the device to let
    // go of it.
    entry->dev = a->ops->get_dev(a, &entry->destructor);
    entry->destructor_priv = entry->dev;
    return 0;
}

static int tc_setup_vlan(flow_action_entry *entry, tcf_action *a)
{
    const auto *p = tcf_action_priv<tcf_vlan_params>(a);
    switch (p->action) {
    case TCA_VLAN_ACT_POP:
        entry->id = FLOW_ACTION_VLAN_POP;
        return 0;
    case TCA_VLAN_ACT_PUSH:
    case TCA_VLAN_ACT_MODIFY:
        // Push and modify carry the same three values and differ only in the id.
        entry->id = p->action == TCA_VLAN_ACT_PUSH ? FLOW_ACTION_VLAN_PUSH : FLOW_ACTION_VLAN_MANGLE;
        entry->vlan.vid = p->push_vid;
        entry->vlan.proto = p->push_proto;
        entry->vlan.prio = p->push_prio;
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

static int tc_setup_tunnel_key(flow_action_entry *entry, tcf_action *a)
{
    const auto *p = tcf_action_priv<tcf_tunnel_key_params>(a);
    if (p->action == TCA_TUNNEL_KEY_ACT_RELEASE) {
        entry->id = FLOW_ACTION_TUNNEL_DECAP;
        return 0;
    }
    if (p->action != TCA_TUNNEL_KEY_ACT_SET || !p->info)
        return -EOPNOTSUPP;
    entry->id = FLOW_ACTION_TUNNEL_ENCAP;
    // The entry gets its own copy, with the options directly after the fixed part, so it stays
    // valid if the action changes later. The allocation is atomic because tc_setup_flow_action
    // holds the action's spinlock.
    entry->tunnel = kmemdup(p->info, TUNNEL_INFO_FIXED_SIZE + p->options_len, GFP_ATOMIC);
    if (!entry->tunnel)
        return -ENOMEM;
    entry->destructor = tc_free_copy;
    entry->destructor_priv = entry->tunnel;
    return 0;
}

static int tc_setup_skbedit(flow_action_entry *entry, tcf_action *a)
{
    const auto *p = tcf_action_priv<tcf_skbedit_params>(a);
    // Compares the whole flag word, so an action that edits exactly one field can be translated.
    // One that sets both mark and priority matches no case and is refused.
    switch (p->flags) {
    case SKBEDIT_F_MARK:
        entry->id = FLOW_ACTION_MARK;
        entry->mark = p->mark;
        return 0;
    case SKBEDIT_F_PTYPE:
        entry->id = FLOW_ACTION_PTYPE;
        entry->ptype = p->ptype;
        return 0;
    case SKBEDIT_F_PRIORITY:
        entry->id = FLOW_ACTION_PRIORITY;
        entry->priority = p->priority;
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

static int tc_setup_mpls(flow_action_entry *entry, tcf_action *a)
{
    const auto *p = tcf_action_priv<tcf_mpls_params>(a);
    // Push, pop and modify each have their own struct in the entry, so the values are copied per
    // command even where they look alike.
    switch (p->action) {
    case TCA_MPLS_ACT_PUSH:
        entry->id = FLOW_ACTION_MPLS_PUSH;
        entry->mpls_push.label = p->label;
        entry->mpls_push.proto = p->proto;
        entry->mpls_push.tc = p->tc;
        entry->mpls_push.bos = p->bos;
        entry->mpls_push.ttl = p->ttl;
        return 0;
    case TCA_MPLS_ACT_POP:
        entry->id = FLOW_ACTION_MPLS_POP;
        entry->mpls_pop.proto = p->proto;
        return 0;
    case TCA_MPLS_ACT_MODIFY:
        entry->id = FLOW_ACTION_MPLS_MANGLE;
        entry->mpls_mangle.label = p->label;
        entry->mpls_mangle.tc = p->tc;
        entry->mpls_mangle.bos = p->bos;
        entry->mpls_mangle.ttl = p->ttl;
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

static int tc_setup_gate(flow_action_entry *entry, tcf_action *a)
{
    auto *p = tcf_action_priv<tcf_gate_params>(a);
    entry->id = FLOW_ACTION_GATE;
    entry->gate.index = a->tcfa_index;
    entry->gate.prio = p->prio;
    entry->gate.basetime = p->base_time;
    entry->gate.cycletime = p->cycle_time;
    entry->gate.cycletimeext = p->cycle_time_ext;
    entry->gate.num_entries = p->num_entries;
    // The stored number must agree with the real length of the list, because the loop below fills
    // the array by walking the list without a bound of its own.
    if (p->num_entries >= (1u << 28) || list_count_nodes(&p->entries) != p->num_entries)
        return -EINVAL;
    auto *e = static_cast<flow_action_gate_entry *>(
        kcalloc(p->num_entries, sizeof(flow_action_gate_entry), GFP_ATOMIC));
    if (!e)
        return -EINVAL;
    unsigned int i = 0;
    for (auto *g : list_items(&p->entries, &tcf_gate_entry::list)) {
        e[i].gate_state = g->gate_state;
        e[i].interval = g->interval;
        e[i].ipv = g->ipv;
        e[i].maxoctets = g->maxoctets;
        i++;
    }
    entry->gate.entries = e;
    // The schedule copy belongs to the entry and is freed by the cleanup through this destructor.
    entry->destructor = tc_free_copy;
    entry->destructor_priv = e;
    return 0;
}

// Fills the entries of one action from *j on; *j ends past the last.
static int tc_setup_one(flow_action_list *flow_action, unsigned int *j, tcf_action *a)
{
    flow_action_entry *entry = &flow_action->entries[*j];
    if (a->ops->id == TCA_ID_HEADER_EDIT) {
        const auto *p = tcf_action_priv<tcf_header_edit_params>(a);
        for (unsigned int k = 0; k < p->nkeys; k++) {
            // Checked for each key, because tc_setup_flow_action checks the room only for kinds
            // that take a single entry.
            if (*j >= flow_action->num_entries)
                return -EINVAL;
            entry = &flow_action->entries[*j];
            // The extended keys say which header a key edits and how, so without them it cannot be
            // translated.
            if (!p->keys_ex)
                return -EOPNOTSUPP;
            switch (p->keys_ex[k].cmd) {
            case 0:
                entry->id = FLOW_ACTION_MANGLE;
                break;
            case 1:
                entry->id = FLOW_ACTION_ADD;
                break;
            default:
                return -EOPNOTSUPP;
            }
            entry->mangle.htype = p->keys_ex[k].htype;
            entry->mangle.mask = p->keys[k].mask;
            entry->mangle.val = p->keys[k].val;
            entry->mangle.offset = p->keys[k].off;
            // Set here per key, as the caller fills hw_stats only for the single-entry kinds.
            entry->hw_stats = tc_act_hw_stats(a->hw_stats);
            (*j)++;
        }
        return 0;
    }
    int err = 0;
    switch (a->ops->id) {
    case TCA_ID_GACT:
        err = tc_setup_gact(entry, a);
        break;
    case TCA_ID_MIRRED:
        err = tc_setup_mirred(entry, a);
        break;
    case TCA_ID_VLAN:
        err = tc_setup_vlan(entry, a);
        break;
    case TCA_ID_TUNNEL_KEY:
        err = tc_setup_tunnel_key(entry, a);
        break;
    case TCA_ID_CSUM:
        entry->id = FLOW_ACTION_CSUM;
        entry->csum_flags = tcf_action_priv<tcf_csum_params>(a)->update_flags;
        break;
    case TCA_ID_SKBEDIT:
        err = tc_setup_skbedit(entry, a);
        break;
    case TCA_ID_SAMPLE: {
        if (!a->ops->get_psample_group)
            return -EOPNOTSUPP;
        const auto *p = tcf_action_priv<tcf_sample_params>(a);
        entry->id = FLOW_ACTION_SAMPLE;
        // As with mirred, the call hands back the destructor that goes with the group.
        entry->sample.psample_group = a->ops->get_psample_group(a, &entry->destructor);
        entry->destructor_priv = entry->sample.psample_group;
        entry->sample.rate = p->rate;
        entry->sample.trunc_size = p->trunc_size;
        entry->sample.truncate = p->truncate;
        break;
    }
    case TCA_ID_POLICE: {
        const auto *p = tcf_action_priv<tcf_police_params>(a);
        entry->id = FLOW_ACTION_POLICE;
        entry->police.index = a->tcfa_index;
        // Converts a burst given as time into bytes. At 125,000,000 bytes per second, 1,000,000 ns
        // gives 125,000 bytes.
        entry->police.burst = (u32)(p->burst_ns * p->rate_bytes_ps / 1000000000ull);
        entry->police.rate_bytes_ps = p->rate_bytes_ps;
        entry->police.mtu = p->mtu;
        break;
    }
    case TCA_ID_CT: {
        const auto *p = tcf_action_priv<tcf_ct_params>(a);
        entry->id = FLOW_ACTION_CT;
        entry->ct.action = p->action;
        entry->ct.zone = p->zone;
        entry->ct.flow_table = p->flow_table;
        break;
    }
    case TCA_ID_MPLS:
        err = tc_setup_mpls(entry, a);
        break;
    case TCA_ID_GATE:
        err = tc_setup_gate(entry, a);
        break;
    default:
        err = -EOPNOTSUPP;
    }
    // A failed action does not advance *j; its entry is released with the rest by the caller's
    // cleanup.
    if (!err)
        (*j)++;
    return err;
}

// Translates the actions in order, and j carries the next free entry from one to the next. The
// caller sizes the list, for which tcf_exts_num_actions gives the matching count, and passes it
// zeroed. A null exts or array succeeds with no entries filled.
int tc_setup_flow_action(flow_action_list *flow_action, const tcf_exts *exts)
{
    if (!exts || !exts->actions)
        return 0;
    unsigned int j = 0;
    int err = 0;
    for (int i = 0; i < TCA_ACT_MAX_PRIO && exts->actions[i]; i++) {
        tcf_action *a = exts->actions[i];
        // Each action fills at least one entry; the caller sized the list.
        if (a->ops->id != TCA_ID_HEADER_EDIT && j >= flow_action->num_entries) {
            err = -EINVAL;
            break;
        }
        local_bh_disable();
        // Held while the parameters are read, so an update cannot mix old and new values in one
        // entry. Nothing below may sleep, hence the GFP_ATOMIC allocations.
        spin_lock(&a->tcfa_lock);
        if (a->ops->id != TCA_ID_HEADER_EDIT) {
            flow_action_entry *entry = &flow_action->entries[j];
            if (tcf_action_cookie *c = a->act_cookie) {
                entry->cookie = flow_action_cookie_create(c->data, c->len, GFP_ATOMIC);
                if (!entry->cookie)
                    err = -ENOMEM;
            }
            entry->hw_stats = tc_act_hw_stats(a->hw_stats);
        } else if (tcf_action_cookie *c = a->act_cookie; c && j < flow_action->num_entries) {
            // An action that spreads over several entries has one cookie, which goes on the entry
            // of its first key.
            flow_action->entries[j].cookie = flow_action_cookie_create(c->data, c->len, GFP_ATOMIC);
            if (!flow_action->entries[j].cookie)
                err = -ENOMEM;
        }
        if (!err)
            err = tc_setup_one(flow_action, &j, a);
        spin_unlock(&a->tcfa_lock);
        local_bh_enable();
        if (err)
            break;
    }
    // One failure discards the whole translation, because a driver must not get part of a filter's
    // actions.
    if (err)
        tc_cleanup_entries(flow_action);
    return err;
}
