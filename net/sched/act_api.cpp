// The action core: kinds registry, index tables with creation
// placeholders, references and release, control values and execution.
#include <net/act_api.h>
#include <net/gen_stats.h>
#include <net/net_namespace.h>
#include <morvu/rwsem.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/module.h>
#include <morvu/jiffies.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/kernel.h>

// Keeps the list of action kinds and, for a kind in a namespace, a table from index to action. A
// creator claims an index with tcf_idr_check_alloc, which leaves an error pointer in the table,
// and fills an action with tcf_idr_create; tcf_idr_insert_many then replaces the placeholder, or
// tcf_idr_cleanup gives the index back after a failure. References decide an action's life: the
// put path reaches zero under the table lock and removes the entry before unlocking. For packets,
// tcf_action_exec walks an action array and turns the answers into one verdict.
static void set_msg(netlink_ack_info *ack, const char *msg)
{
    if (ack)
        ack->msg = msg;
}

// Kinds. Changed only from module start and exit.

constinit static list_head act_base = {&act_base, &act_base};
constinit static DECLARE_RWSEM(act_mod_lock);

// The tables are registered before the lock is taken, so a clash in id or kind must take them
// back. Search and insertion share one write lock, which keeps two registrations of the same kind
// from both passing.
int tcf_register_action(tcf_action_kind_ops *act, pernet_ops *ops)
{
    if (!act->act || !act->dump || !act->init || !act->walk || !act->lookup)
        return -EINVAL;
    // Every namespace has its table before the kind is visible.
    int err = register_pernet_subsys(ops);
    if (err)
        return err;
    down_write(&act_mod_lock);
    for (auto *a : list_items(&act_base, &tcf_action_kind_ops::head)) {
        if (act->id == a->id || !strcmp(act->kind, a->kind)) {
            up_write(&act_mod_lock);
            unregister_pernet_subsys(ops);
            return -EEXIST;
        }
    }
    list_add_tail(&act->head, &act_base);
    up_write(&act_mod_lock);
    return 0;
}

int tcf_unregister_action(tcf_action_kind_ops *act, pernet_ops *ops)
{
    int err = -ENOENT;
    down_write(&act_mod_lock);
    for (auto *a : list_items(&act_base, &tcf_action_kind_ops::head)) {
        if (a == act) {
            list_del(&act->head);
            err = 0;
            break;
        }
    }
    up_write(&act_mod_lock);
    // With the kind off the list, no new lookup can find it, so its tables can go.
    if (!err)
        unregister_pernet_subsys(ops);
    return err;
}

// A hit carries a reference on the kind's module, which the caller gives back with module_put. A
// kind whose module is on its way out counts as not found, as does a null name.
const tcf_action_kind_ops *tc_lookup_action_n(const char *kind)
{
    const tcf_action_kind_ops *res = nullptr;
    if (!kind)
        return nullptr;
    down_read(&act_mod_lock);
    for (auto *a : list_items(&act_base, &tcf_action_kind_ops::head)) {
        if (!strcmp(kind, a->kind)) {
            if (try_module_get(a->owner))
                res = a;
            break;
        }
    }
    up_read(&act_mod_lock);
    return res;
}

const tcf_action_kind_ops *tc_lookup_action(const netlink_attribute *kind)
{
    const tcf_action_kind_ops *res = nullptr;
    if (!kind)
        return nullptr;
    down_read(&act_mod_lock);
    for (auto *a : list_items(&act_base, &tcf_action_kind_ops::head)) {
        if (!nla_strcmp(kind, a->kind)) {
            if (try_module_get(a->owner))
                res = a;
            break;
        }
    }
    up_read(&act_mod_lock);
    return res;
}

// Control values.

int tcf_action_check_ctrlact(int action, tcf_classifier *tp, tcf_chain **newchain, netlink_ack_info *ack)
{
    // When the opcode bits are zero the value is a plain verdict. For go-to-chain the low bits
    // name the chain, and *newchain then carries a reference the caller must store or put. For
    // other values *newchain stays unwritten, so the caller has to clear it beforehand.
    const u32 opcode = tc_act_opcode(action);
    bool ok;
    if (!opcode)
        ok = action <= TC_ACT_TRAP;
    else
        ok = (int)opcode <= TC_ACT_GOTO_CHAIN;
    if (!ok) {
        set_msg(ack, "invalid control action");
        return -EINVAL;
    }
    if (tc_act_is_goto_chain(action)) {
        if (!tp || !newchain) {
            set_msg(ack, "can't goto NULL proto/chain");
            return -EINVAL;
        }
        *newchain = tcf_chain_get_by_act(tp->chain->block, (u32)action & TC_ACT_EXT_VAL_MASK);
        if (!*newchain) {
            set_msg(ack, "can't allocate goto_chain");
            return -ENOMEM;
        }
    }
    return 0;
}

// Returns the chain held before, whose reference passes to the caller. The action now owns the
// reference on goto_chain, and tcf_action_free puts it in the end.
tcf_chain *tcf_action_set_ctrlact(tcf_action *a, int action, tcf_chain *goto_chain)
{
    a->tcfa_action = action;
    return __atomic_exchange_n(&a->goto_chain, goto_chain, __ATOMIC_ACQ_REL);
}

// Execution: softirq context under the classification's RCU read side.

static constexpr int TCA_ACT_MAX_JUMPS = 32;
static constexpr int TCA_ACT_MAX_REPEATS = 32;

// The rest of a run once an action has answered repeat, jump or go to
// chain: `ret` is action `i`'s first answer.
static noinline int tcf_action_exec_control(skbuff *skb, tcf_action **actions, int nr_actions,
                                            tcf_classify_result *res, int i, int ret)
{
    int jmp_prgcnt = 0;
    int jmp_ttl = TCA_ACT_MAX_JUMPS;
    // ret already holds this action's first answer. Calling the action again would apply it to the
    // packet twice, so the first turn of the inner loop uses ret.
    bool answered = true;
restart_act_graph:
    for (; i < nr_actions; i++) {
        const tcf_action *a = actions[i];
        if (jmp_prgcnt > 0) {
            jmp_prgcnt--;
            continue;
        }
        int repeat_ttl = TCA_ACT_MAX_REPEATS;
        for (;;) {
            if (answered)
                answered = false;
            else
                ret = a->ops->act(skb, a, res);
            if (ret != TC_ACT_REPEAT)
                break;
            // The 32nd repeat in a row from one action ends the run with TC_ACT_OK, so an action
            // that keeps asking cannot hold the processor.
            if (--repeat_ttl == 0) {
                if (net_ratelimit())
                    pr_warn("TC_ACT_REPEAT abuse ?\n");
                return TC_ACT_OK;
            }
        }
        if (tc_act_is_jump(ret)) {
            // The operand counts from the start of the array, not from the current action. In a
            // list of four, jump 2 restarts at action 0, skips actions 0 and 1 and runs action 2.
            // Zero or a number above nr_actions ends the run with TC_ACT_OK.
            jmp_prgcnt = (int)((u32)ret & TC_ACT_JUMP_MASK);
            if (jmp_prgcnt == 0 || jmp_prgcnt > nr_actions)
                return TC_ACT_OK;
            // Jumps can lead backwards and form a loop, so the 32nd jump of a run ends it.
            if (--jmp_ttl == 0)
                return TC_ACT_OK;
            i = 0;
            goto restart_act_graph;
        }
        if (tc_act_is_goto_chain(ret)) {
            tcf_chain *chain = __atomic_load_n(&a->goto_chain, __ATOMIC_ACQUIRE);
            if (!chain) {
                if (net_ratelimit())
                    pr_warn("can't go to NULL chain!\n");
                return TC_ACT_SHOT;
            }
            // res carries the chain's first filter out to the classifier, together with the
            // go-to-chain answer returned below.
            res->goto_tp = __atomic_load_n(&chain->filter_chain, __ATOMIC_ACQUIRE);
        }
        if (ret != TC_ACT_PIPE)
            return ret;
    }
    return ret;
}

// Each action once while they answer plain verdicts, as nearly all runs do;
// the first repeat, jump or go-to-chain hands the run to the general walk.
int tcf_action_exec(skbuff *skb, tcf_action **actions, int nr_actions, tcf_classify_result *res)
{
    // The flag covers one pass: it is cleared here so that the packet's next classification runs
    // its actions.
    if (skb->tc_skip_classify) {
        skb->tc_skip_classify = 0;
        return TC_ACT_OK;
    }
    int ret = TC_ACT_OK;
    if (nr_actions == 1) {
        // A filter's one action: nothing to carry past its answer.
        const tcf_action *a = actions[0];
        ret = a->ops->act(skb, a, res);
        if (unlikely(ret == TC_ACT_REPEAT || tc_act_is_jump(ret) || tc_act_is_goto_chain(ret)))
            return tcf_action_exec_control(skb, actions, 1, res, 0, ret);
        return ret;
    }
    for (int i = 0; i < nr_actions; i++) {
        const tcf_action *a = actions[i];
        ret = a->ops->act(skb, a, res);
        if (unlikely(ret == TC_ACT_REPEAT || tc_act_is_jump(ret) || tc_act_is_goto_chain(ret)))
            return tcf_action_exec_control(skb, actions, nr_actions, res, i, ret);
        if (ret != TC_ACT_PIPE)
            return ret;
    }
    return ret;
}

// Index tables.

// What an index under creation holds.
static tcf_action *tcf_placeholder() { return ERR_PTR<tcf_action>(-EBUSY); }

int tcf_idrinfo_init(tcf_action_net *tn, const tcf_action_kind_ops *ops, net_namespace *net)
{
    tn->idrinfo = static_cast<tcf_idrinfo *>(kzalloc(sizeof(tcf_idrinfo), GFP_KERNEL));
    if (!tn->idrinfo)
        return -ENOMEM;
    tn->ops = ops;
    tn->idrinfo->net = net;
    mutex_init(&tn->idrinfo->lock);
    idr_init(&tn->idrinfo->action_idr);
    return 0;
}

// Swaps the cookie in one step and frees the old one after an RCU grace period, since a reader may
// still be copying it. A null new_cookie just removes the old one.
void tcf_set_action_cookie(tcf_action_cookie **old_cookie, tcf_action_cookie *new_cookie)
{
    tcf_action_cookie *old = __atomic_exchange_n(old_cookie, new_cookie, __ATOMIC_ACQ_REL);
    if (old)
        call_rcu(&old->rcu, [](rcu_callback_node *head) {
            auto *c = container_of(head, tcf_action_cookie, rcu);
            kfree(c->data);
            kfree(c);
        });
}

// Called once the last reference is gone and the index is out of the table. The kind's cleanup
// runs first, while the shared parts of the action still exist. The chain reference taken for
// go-to-chain ends here.
void tcf_action_free(tcf_action *p)
{
    if (p->ops->cleanup)
        p->ops->cleanup(p);
    gen_kill_estimator(&p->tcfa_rate_est);
    kfree(p->cpu_bstats);
    kfree(p->cpu_bstats_hw);
    kfree(p->cpu_qstats);
    tcf_set_action_cookie(&p->act_cookie, nullptr);
    if (p->goto_chain)
        tcf_chain_put_by_act(p->goto_chain);
    kfree(p);
}

// Returns 1 when the action was freed, else 0. The lock is taken just for the drop to zero, so a
// lookup under it finds a live action, a placeholder or nothing. A holder that bound the action
// drops its bind count along with the reference. Putting the module is left to the caller, who
// must save ops first because p may be gone.
int __tcf_action_put(tcf_action *p, bool bind)
{
    tcf_idrinfo *idrinfo = p->idrinfo;
    if (refcount_dec_and_mutex_lock(&p->tcfa_refcnt, &idrinfo->lock)) {
        if (bind)
            atomic_dec(&p->tcfa_bindcnt);
        (void)idr_remove(&idrinfo->action_idr, p->tcfa_index);
        mutex_unlock(&idrinfo->lock);
        tcf_action_free(p);
        return 1;
    }
    if (bind)
        atomic_dec(&p->tcfa_bindcnt);
    return 0;
}

int tcf_idr_release(tcf_action *a, bool bind)
{
    const tcf_action_kind_ops *ops = a->ops;
    const int ret = __tcf_action_put(a, bind);
    if (ret)
        module_put(ops->owner);
    return ret;
}

// On success the caller owns a new reference. A plain increment is enough, as the put path brings
// a count to zero under this same lock. A placeholder counts as not found.
bool tcf_idr_search(tcf_action_net *tn, tcf_action **a, u32 index)
{
    tcf_idrinfo *idrinfo = tn->idrinfo;
    mutex_lock(&idrinfo->lock);
    auto *p = static_cast<tcf_action *>(idr_find(&idrinfo->action_idr, index));
    if (IS_ERR(p))
        p = nullptr;
    else if (p)
        refcount_inc(&p->tcfa_refcnt);
    mutex_unlock(&idrinfo->lock);
    if (p) {
        *a = p;
        return true;
    }
    return false;
}

// Finds the action at *index or claims the index. Returns 1 with a reference in *a if it exists; 0
// with *a null if a placeholder was stored, which the caller must replace or remove; and -EAGAIN
// if another creation or a release is under way and the request has to be replayed. With *index 0,
// the first free index from 1 up is chosen and written back.
int tcf_idr_check_alloc(tcf_action_net *tn, u32 *index, tcf_action **a, int bind)
{
    tcf_idrinfo *idrinfo = tn->idrinfo;
    u32 max;
    int ret;
    if (*index) {
        rcu_read_lock();
        auto *p = static_cast<tcf_action *>(idr_find(&idrinfo->action_idr, *index));
        if (IS_ERR(p)) {
            rcu_read_unlock();
            return -EAGAIN;
        }
        if (p) {
            // Being freed: the caller replays.
            if (!refcount_inc_not_zero(&p->tcfa_refcnt)) {
                rcu_read_unlock();
                return -EAGAIN;
            }
            if (bind)
                atomic_inc(&p->tcfa_bindcnt);
            rcu_read_unlock();
            *a = p;
            return 1;
        }
        rcu_read_unlock();
        max = *index;
    } else {
        *index = 1;
        max = 0xFFFFFFFFu;
    }
    *a = nullptr;
    // Worked out before the allocation, which writes *index. Asking for index 7 leaves the range 7
    // to 7; if that was filled since the lookup, the allocator's -ENOSPC means a lost race and not
    // a full table.
    const bool single = max == *index;
    mutex_lock(&idrinfo->lock);
    ret = idr_alloc_u32(&idrinfo->action_idr, tcf_placeholder(), index, max, GFP_KERNEL);
    mutex_unlock(&idrinfo->lock);
    // A racing creation took the one index asked for.
    if (ret == -ENOSPC && single)
        ret = -EAGAIN;
    return ret;
}

// For a creation that failed after its index was claimed. The entry must still be the placeholder:
// taking out a real action would leave it referenced but impossible to find.
void tcf_idr_cleanup(tcf_action_net *tn, u32 index)
{
    tcf_idrinfo *idrinfo = tn->idrinfo;
    mutex_lock(&idrinfo->lock);
    void *p = idr_remove(&idrinfo->action_idr, index);
    WARN_ON(!IS_ERR(p));
    mutex_unlock(&idrinfo->lock);
}

// Builds an action without entering it in the table, where the placeholder stays until
// tcf_idr_insert_many. The action starts with one reference, and with one bind count when a filter
// creates it. Fields not set here are zero from kzalloc. On failure the caller still has to give
// the index back.
int tcf_idr_create(tcf_action_net *tn, u32 index, const netlink_attribute *est, tcf_action **a,
                   const tcf_action_kind_ops *ops, int bind, bool cpustats, u32 flags)
{
    auto *p = static_cast<tcf_action *>(kzalloc(ops->size, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    spin_lock_init(&p->tcfa_lock);
    refcount_set(&p->tcfa_refcnt, 1);
    if (bind)
        atomic_set(&p->tcfa_bindcnt, 1);
    if (cpustats) {
        p->cpu_bstats = static_cast<qdisc_basic_stats *>(kzalloc(sizeof(qdisc_basic_stats), GFP_KERNEL));
        p->cpu_bstats_hw = static_cast<qdisc_basic_stats *>(kzalloc(sizeof(qdisc_basic_stats), GFP_KERNEL));
        p->cpu_qstats = static_cast<qdisc_queue_stats *>(kzalloc(sizeof(qdisc_queue_stats), GFP_KERNEL));
        if (!p->cpu_bstats || !p->cpu_bstats_hw || !p->cpu_qstats)
            goto err_free;
    }
    p->tcfa_index = index;
    p->tcfa_tm.install = jiffies;
    p->tcfa_tm.lastuse = jiffies;
    p->tcfa_tm.firstuse = 0;
    p->tcfa_flags = flags;
    p->hw_stats = TCA_ACT_HW_STATS_ANY;
    if (est) {
        int err = gen_new_estimator(&p->tcfa_bstats, p->cpu_bstats, &p->tcfa_rate_est, nullptr, nullptr, est);
        if (err) {
            kfree(p->cpu_bstats);
            kfree(p->cpu_bstats_hw);
            kfree(p->cpu_qstats);
            kfree(p);
            return err;
        }
    }
    p->idrinfo = tn->idrinfo;
    p->ops = ops;
    (void)try_module_get(ops->owner);
    *a = p;
    return 0;
err_free:
    kfree(p->cpu_bstats);
    kfree(p->cpu_bstats_hw);
    kfree(p->cpu_qstats);
    kfree(p);
    return -ENOMEM;
}

int tcf_idr_create_from_flags(tcf_action_net *tn, u32 index, const netlink_attribute *est, tcf_action **a,
                              const tcf_action_kind_ops *ops, int bind, u32 flags)
{
    return tcf_idr_create(tn, index, est, a, ops, bind, !(flags & TCA_ACT_FLAGS_NO_PERCPU_STATS), flags);
}

// Runs after a whole batch was built, so a lookup sees a placeholder or a finished action and not
// one half made. The array ends at its first null.
void tcf_idr_insert_many(tcf_action **actions)
{
    for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
        tcf_action *a = actions[i];
        tcf_idrinfo *idrinfo = a->idrinfo;
        mutex_lock(&idrinfo->lock);
        // An existing action at the index is replaced by itself.
        void *old = idr_replace(&idrinfo->action_idr, a, a->tcfa_index);
        WARN_ON(!IS_ERR(old) && old != a);
        mutex_unlock(&idrinfo->lock);
    }
}

void tcf_idrinfo_destroy(const tcf_action_kind_ops *ops, tcf_idrinfo *idrinfo)
{
    unsigned long id = 0;
    for (;;) {
        auto *p = static_cast<tcf_action *>(idr_get_next_ul(&idrinfo->action_idr, &id));
        if (!p)
            break;
        if (IS_ERR(p)) {
            id++;
            continue;
        }
        // A filter still holds it: the table stays.
        if (atomic_read(&p->tcfa_bindcnt) > 0)
            return;
        if (__tcf_action_put(p, false))
            module_put(ops->owner);
        // Steps past the entry even if another holder keeps it alive; otherwise the search would
        // return the same entry again.
        id++;
    }
    idr_destroy(&idrinfo->action_idr);
    kfree(idrinfo);
}

// Releases of arrays.

int tcf_action_destroy(tcf_action **actions, int bind)
{
    // Clears a slot before its action is let go, so no stale pointer stays in the array. Without
    // bind, an action still bound to a filter stops the loop with -EPERM. Otherwise the result is
    // that of the last release: 1 if it freed the action, 0 if not.
    int ret = 0;
    for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
        tcf_action *a = actions[i];
        actions[i] = nullptr;
        const tcf_action_kind_ops *ops = a->ops;
        if (!bind && atomic_read(&a->tcfa_bindcnt) > 0)
            return -EPERM;
        ret = __tcf_action_put(a, bind);
        if (ret)
            module_put(ops->owner);
    }
    return ret;
}

// Steps over null slots instead of stopping there, which the delete path relies on after it has
// cleared the front of the array. Bind counts are not looked at.
void tcf_action_put_many(tcf_action **actions)
{
    for (int i = 0; i < TCA_ACT_MAX_PRIO; i++) {
        tcf_action *a = actions[i];
        if (!a)
            continue;
        const tcf_action_kind_ops *ops = a->ops;
        if (__tcf_action_put(a, false))
            module_put(ops->owner);
    }
}

// Uses the separately allocated counters where the action was created with them, else the ones
// inside it. Hardware traffic goes into the totals and also into a hardware figure, so software
// traffic is the difference of the two.
void tcf_action_update_stats(tcf_action *a, u64 bytes, u64 packets, u64 drops, bool hw)
{
    qdisc_basic_stats *b = a->cpu_bstats ? a->cpu_bstats : &a->tcfa_bstats;
    qdisc_queue_stats *q = a->cpu_qstats ? a->cpu_qstats : &a->tcfa_qstats;
    b->bytes += bytes;
    b->packets += (u32)packets;
    q->drops += (u32)drops;
    if (hw) {
        qdisc_basic_stats *h = a->cpu_bstats_hw ? a->cpu_bstats_hw : &a->tcfa_bstats_hw;
        h->bytes += bytes;
        h->packets += (u32)packets;
    }
}
