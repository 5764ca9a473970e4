// Devlink health reporters: a driver reports failures of one function of
// its device; the reporter counts them, keeps the first failure's dump,
// recovers automatically at most once per grace period and answers user
// requests to show, diagnose, dump, clear, recover and test.
#include <net/devlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>

namespace {

constexpr size_t DEVLINK_MSG_PAYLOAD = NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN;

// What a command-56 dump keeps between passes: the next entry and the
// dump it started on, so a dump cleared or replaced meanwhile is noticed.
struct health_dump_state {
    long resume;
    u64 dump_ts;
};
// The state is copied as raw bytes into the context that netlink keeps between passes, so a larger
// struct would overrun it.
static_assert(sizeof(health_dump_state) <= sizeof(netlink_dump_context::ctx));

devlink_reporter_rec *devlink_reporter_find(list_head *list, const netlink_attribute *name)
{
    devlink_reporter_rec *r;
    list_for_each_entry(r, list, list)
        if (!nla_strcmp(name, r->ops->name))
            return r;
    return nullptr;
}

devlink_reporter_rec *devlink_reporter_find_name(list_head *list, const char *name)
{
    devlink_reporter_rec *r;
    list_for_each_entry(r, list, list)
        if (!strcmp(r->ops->name, name))
            return r;
    return nullptr;
}

// The caller must hold the lock of this list, so that no reporter of the same name slips in
// between search and insertion. Names are unique per list only, so a device and its port may share
// one. Failure comes back as an error pointer, never null. The single initial reference is the one
// the destroy call drops.
devlink_reporter_rec *devlink_reporter_new(devlink_instance *devlink, devlink_port_record *port, list_head *list,
                                           const devlink_reporter_kind *ops, u64 graceful_period, void *priv)
{
    if (devlink_reporter_find_name(list, ops->name))
        return ERR_PTR<devlink_reporter_rec>(-EEXIST);
    if (WARN_ON(graceful_period && !ops->recover))
        return ERR_PTR<devlink_reporter_rec>(-EINVAL);
    auto *r = static_cast<devlink_reporter_rec *>(kzalloc(sizeof(devlink_reporter_rec), GFP_KERNEL));
    if (!r)
        return ERR_PTR<devlink_reporter_rec>(-ENOMEM);
    r->priv = priv;
    r->ops = ops;
    r->devlink = devlink;
    r->port = port;
    r->graceful_period = graceful_period;
    r->auto_recover = ops->recover != nullptr;
    r->auto_dump = ops->dump != nullptr;
    __mutex_init(&r->dump_lock, "&reporter->dump_lock");
    refcount_set(&r->refcount, 1);
    list_add_tail(&r->list, list);
    return r;
}

void devlink_reporter_dump_drop(devlink_reporter_rec *r)
{
    if (r->dump_fmsg) {
        devlink_fmsg_free(r->dump_fmsg);
        r->dump_fmsg = nullptr;
    }
}

// Adds one complete reporter message to the buffer or nothing. A put that does not fit jumps to
// the cancel, which trims back to the header, so in a list dump the reporters written earlier stay
// intact and can still be sent.
int devlink_reporter_fill(skbuff *msg, devlink_reporter_rec *r, u8 cmd, u32 portid, u32 seq, int flags)
{
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    const char *name = r->ops->name;
    netlink_attribute *nest;
    if (devlink_msg_add_handle(msg, r->devlink))
        goto fail;
    if (r->port && nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, r->port->index))
        goto fail;
    nest = devlink_nest_open(msg, DEVLINK_ATTR_HEALTH_REPORTER);
    if (!nest || nla_put(msg, DEVLINK_ATTR_HEALTH_REPORTER_NAME, (int)strlen(name) + 1, name) ||
        nla_put_u8(msg, DEVLINK_ATTR_HEALTH_REPORTER_STATE, r->health_state) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_ERR_COUNT, r->error_count, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_RECOVER_COUNT, r->recovery_count, DEVLINK_ATTR_PAD))
        goto fail;
    if (r->ops->recover &&
        (nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD, r->graceful_period,
                           DEVLINK_ATTR_PAD) ||
         nla_put_u8(msg, DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER, r->auto_recover)))
        goto fail;
    if (r->dump_fmsg &&
        (nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS, jiffies_to_msecs((u32)r->dump_ts),
                           DEVLINK_ATTR_PAD) ||
         nla_put_u64_64bit(msg, DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS_NS, r->dump_real_ts, DEVLINK_ATTR_PAD)))
        goto fail;
    if (r->ops->dump && nla_put_u8(msg, DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP, r->auto_dump))
        goto fail;
    nla_nest_end(msg, nest);
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Both callers hold dump_lock and have found no stored dump, since the pointer is overwritten
// here. If any step fails, the partial message is freed and the pointer returns to null, so a
// later request can try again. The timestamps are set only on success; the jiffies value
// identifies this dump to later passes of a reader.
int devlink_reporter_take_dump(devlink_reporter_rec *r, void *priv_ctx, netlink_ack_details *extack)
{
    r->dump_fmsg = devlink_fmsg_alloc();
    if (!r->dump_fmsg)
        return -ENOMEM;
    int err = devlink_fmsg_obj_nest_start(r->dump_fmsg);
    if (!err)
        err = r->ops->dump(r, r->dump_fmsg, priv_ctx, extack);
    if (!err)
        err = devlink_fmsg_obj_nest_end(r->dump_fmsg);
    if (err) {
        devlink_reporter_dump_drop(r);
        return err;
    }
    r->dump_ts = jiffies;
    r->dump_real_ts = ktime_get_real_ns();
    return 0;
}

// A healthy reporter returns 0 before the callback is looked at, so a repeated request does
// nothing. If the callback fails, the state stays as it was and nothing is counted. On success the
// count and state are updated before the announcement, so listeners see the new values.
int devlink_reporter_try_recover(devlink_reporter_rec *r, void *priv_ctx, netlink_ack_details *extack)
{
    if (r->health_state == DEVLINK_HEALTH_REPORTER_STATE_HEALTHY)
        return 0;
    if (!r->ops->recover)
        return -EOPNOTSUPP;
    int err = r->ops->recover(r, priv_ctx, extack);
    if (err)
        return err;
    devlink_health_reporter_recovery_done(r);
    r->health_state = DEVLINK_HEALTH_REPORTER_STATE_HEALTHY;
    devlink_reporter_announce(r);
    return 0;
}

// The result carries a reference that the handler must drop on every path. Null covers a missing
// name as well as an unknown one.
devlink_reporter_rec *devlink_reporter_from_info(genl_request_info *info)
{
    return devlink_reporter_lookup(static_cast<devlink_instance *>(info->user_ptr[0]), info->attrs);
}

// One list of the command-52 dump; false when the buffer filled.
bool devlink_reporter_dump_list(skbuff *msg, list_head *list, long start, long *idx, u32 portid, u32 seq)
{
    devlink_reporter_rec *r;
    list_for_each_entry(r, list, list)
    {
        if (*idx < start) {
            (*idx)++;
            continue;
        }
        // On failure *idx still stands at the reporter that did not fit, so the next pass starts
        // with it.
        if (devlink_reporter_fill(msg, r, DEVLINK_CMD_HEALTH_REPORTER_GET, portid, seq, NLM_F_MULTI))
            return false;
        (*idx)++;
    }
    return true;
}

} // namespace

devlink_reporter_rec *devlink_health_reporter_create(devlink_instance *devlink, const devlink_reporter_kind *ops,
                                                     u64 graceful_period, void *priv)
{
    mutex_lock(&devlink->reporters_lock);
    devlink_reporter_rec *r =
        devlink_reporter_new(devlink, nullptr, &devlink->reporter_list, ops, graceful_period, priv);
    mutex_unlock(&devlink->reporters_lock);
    return r;
}

devlink_reporter_rec *devlink_port_health_reporter_create(devlink_port_record *port,
                                                          const devlink_reporter_kind *ops, u64 graceful_period,
                                                          void *priv)
{
    mutex_lock(&port->reporters_lock);
    devlink_reporter_rec *r =
        devlink_reporter_new(port->devlink, port, &port->reporter_list, ops, graceful_period, priv);
    mutex_unlock(&port->reporters_lock);
    return r;
}

// Unlinking under the list lock stops new lookups. A request that already took a reference keeps
// the memory alive, and whoever drops the last one frees it.
void devlink_health_reporter_destroy(devlink_reporter_rec *reporter)
{
    sleep_mutex *lock = &reporter->devlink->reporters_lock;
    mutex_lock(lock);
    list_del(&reporter->list);
    mutex_unlock(lock);
    devlink_reporter_put(reporter);
}

void devlink_port_health_reporter_destroy(devlink_reporter_rec *reporter)
{
    sleep_mutex *lock = &reporter->port->reporters_lock;
    mutex_lock(lock);
    list_del(&reporter->list);
    mutex_unlock(lock);
    devlink_reporter_put(reporter);
}

void *devlink_health_reporter_priv(devlink_reporter_rec *reporter) { return reporter->priv; }

void devlink_reporter_put(devlink_reporter_rec *reporter)
{
    if (!refcount_dec_and_test(&reporter->refcount))
        return;
    devlink_reporter_dump_drop(reporter);
    kfree(reporter);
}

// Best effort: when memory or space runs out, the event is dropped and the caller carries on. The
// multicast takes over the buffer, so only a failed fill frees it here.
void devlink_reporter_announce(devlink_reporter_rec *reporter)
{
    skbuff *msg = genlmsg_new(DEVLINK_MSG_PAYLOAD, GFP_KERNEL);
    if (!msg)
        return;
    if (devlink_reporter_fill(msg, reporter, DEVLINK_CMD_HEALTH_REPORTER_RECOVER, 0, 0, 0)) {
        kfree_skb(msg);
        return;
    }
    (void)genlmsg_multicast_netns(&devlink_family, reporter->devlink->net, msg, 0, 0, GFP_KERNEL);
}

void devlink_health_reporter_recovery_done(devlink_reporter_rec *reporter)
{
    reporter->recovery_count++;
    reporter->last_recovery_ts = jiffies;
}

// Each failure is counted and announced, even one that is then cancelled. With automatic recovery
// on, a failure stops at -ECANCELED if the previous one is still unresolved or the grace period is
// running. Otherwise the dump comes before the recovery, so that it shows the device before the
// callback changes it.
int devlink_health_report(devlink_reporter_rec *reporter, const char *msg, void *priv_ctx)
{
    WARN_ON(!msg);
    reporter->error_count++;
    const u8 prev_state = reporter->health_state;
    reporter->health_state = DEVLINK_HEALTH_REPORTER_STATE_ERROR;
    devlink_reporter_announce(reporter);

    if (reporter->auto_recover) {
        // Only the low word counts; the conversion saturates long periods.
        const u32 grace = msecs_to_jiffies((u32)reporter->graceful_period);
        // A grace period needs an earlier recovery to start from. If that was at jiffies 1000 and
        // the period is worth 500, a failure at 1200 is cancelled, while one at 1500 goes on.
        const bool recovered = reporter->last_recovery_ts && reporter->recovery_count;
        if (prev_state != DEVLINK_HEALTH_REPORTER_STATE_HEALTHY ||
            (recovered && time_is_after_jiffies((u32)reporter->last_recovery_ts + grace)))
            return -ECANCELED;
    }
    if (reporter->auto_dump) {
        mutex_lock(&reporter->dump_lock);
        // A failed dump is ignored so that it does not hold up recovery, and dump_lock is released
        // before the recover callback runs.
        if (reporter->ops->dump && !reporter->dump_fmsg)
            (void)devlink_reporter_take_dump(reporter, priv_ctx, nullptr);
        mutex_unlock(&reporter->dump_lock);
    }
    if (reporter->auto_recover)
        return devlink_reporter_try_recover(reporter, priv_ctx, nullptr);
    return 0;
}

// Only a real change is announced. Setting the state to healthy here neither counts as a recovery
// nor starts a grace period; the recovery-done function does that separately.
void devlink_health_reporter_state_update(devlink_reporter_rec *reporter, u8 state)
{
    if (WARN_ON(state != DEVLINK_HEALTH_REPORTER_STATE_HEALTHY && state != DEVLINK_HEALTH_REPORTER_STATE_ERROR))
        return;
    if (reporter->health_state == state)
        return;
    reporter->health_state = state;
    devlink_reporter_announce(reporter);
}

// If the port index yields no port, the device's own list is searched. The reference is taken
// before the list lock is released, otherwise a destroy in between could free the reporter.
devlink_reporter_rec *devlink_reporter_lookup(devlink_instance *devlink, const netlink_attribute *const *attrs)
{
    const netlink_attribute *name = attrs[DEVLINK_ATTR_HEALTH_REPORTER_NAME];
    if (!name)
        return nullptr;
    devlink_port_record *port = nullptr;
    if (attrs[DEVLINK_ATTR_PORT_INDEX])
        port = devlink_port_get_by_index(devlink, nla_get_u32(attrs[DEVLINK_ATTR_PORT_INDEX]));
    sleep_mutex *lock = port ? &port->reporters_lock : &devlink->reporters_lock;
    mutex_lock(lock);
    devlink_reporter_rec *r = devlink_reporter_find(port ? &port->reporter_list : &devlink->reporter_list, name);
    if (r)
        refcount_inc(&r->refcount);
    mutex_unlock(lock);
    return r;
}

int devlink_health_reporter_get_doit(skbuff *, genl_request_info *info)
{
    devlink_reporter_rec *r = devlink_reporter_from_info(info);
    if (!r)
        return -EINVAL;
    int err;
    skbuff *msg = genlmsg_new(DEVLINK_MSG_PAYLOAD, GFP_KERNEL);
    if (!msg) {
        err = -ENOMEM;
    } else {
        err = devlink_reporter_fill(msg, r, DEVLINK_CMD_HEALTH_REPORTER_GET, info->snd_portid, info->snd_seq, 0);
        if (err)
            kfree_skb(msg);
        else
            err = genlmsg_reply(msg, info);
    }
    devlink_reporter_put(r);
    return err;
}

// Device reporters are walked first and port reporters second, under one running index that is
// saved for the next pass. With 3 device and 4 port reporters and a saved index of 5, the first 3
// and the next 2 are skipped and output resumes at the third port reporter.
int devlink_health_reporter_get_dumpit(skbuff *msg, netlink_dump_context *cb)
{
    const long start = cb->args[0];
    long idx = 0;
    net_namespace *net = devlink_dump_net(cb);
    const u32 portid = netlink_cb(cb->skb)->portid;
    const u32 seq = cb->nlh->nlmsg_seq;
    bool room = true;
    mutex_lock(&devlink_registry_mutex);
    devlink_instance *devlink;
    list_for_each_entry(devlink, &devlink_registry, list)
    {
        if (!net_eq(devlink->net, net))
            continue;
        mutex_lock(&devlink->reporters_lock);
        room = devlink_reporter_dump_list(msg, &devlink->reporter_list, start, &idx, portid, seq);
        mutex_unlock(&devlink->reporters_lock);
        // A full buffer ends the whole walk. Going on to the ports could write a smaller reporter
        // ahead of the missed one, and the index would no longer match what was sent.
        if (!room)
            goto out;
    }
    list_for_each_entry(devlink, &devlink_registry, list)
    {
        if (!net_eq(devlink->net, net))
            continue;
        mutex_lock(&devlink->lock);
        devlink_port_record *port;
        list_for_each_entry(port, &devlink->port_list, list)
        {
            mutex_lock(&port->reporters_lock);
            room = devlink_reporter_dump_list(msg, &port->reporter_list, start, &idx, portid, seq);
            mutex_unlock(&port->reporters_lock);
            if (!room)
                break;
        }
        mutex_unlock(&devlink->lock);
        if (!room)
            break;
    }
out:
    mutex_unlock(&devlink_registry_mutex);
    cb->args[0] = idx;
    return (int)msg->len;
}

int devlink_health_reporter_set_doit(skbuff *, genl_request_info *info)
{
    devlink_reporter_rec *r = devlink_reporter_from_info(info);
    if (!r)
        return -EINVAL;
    const netlink_attribute *period = info->attrs[DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD];
    const netlink_attribute *recover = info->attrs[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER];
    const netlink_attribute *dump = info->attrs[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP];
    int err = 0;
    // Every attribute is checked before any is applied.
    if ((!r->ops->recover && (period || recover)) || (!r->ops->dump && dump)) {
        err = -EOPNOTSUPP;
    } else {
        // An absent attribute leaves its setting alone, and any nonzero byte turns a switch on. A
        // new period takes effect at the next failure, measured from the last recovery.
        if (period)
            r->graceful_period = nla_get_u64(period);
        if (recover)
            r->auto_recover = nla_get_u8(recover) != 0;
        if (dump)
            r->auto_dump = nla_get_u8(dump) != 0;
    }
    devlink_reporter_put(r);
    return err;
}

int devlink_health_reporter_recover_doit(skbuff *, genl_request_info *info)
{
    devlink_reporter_rec *r = devlink_reporter_from_info(info);
    if (!r)
        return -EINVAL;
    const int err = devlink_reporter_try_recover(r, nullptr, info->extack);
    devlink_reporter_put(r);
    return err;
}

int devlink_health_reporter_diagnose_doit(skbuff *, genl_request_info *info)
{
    devlink_reporter_rec *r = devlink_reporter_from_info(info);
    if (!r)
        return -EINVAL;
    int err = -EOPNOTSUPP;
    if (r->ops->diagnose) {
        devlink_fmsg_buffer *fmsg = devlink_fmsg_alloc();
        err = -ENOMEM;
        if (fmsg) {
            err = devlink_fmsg_obj_nest_start(fmsg);
            if (!err)
                err = r->ops->diagnose(r, fmsg, info->extack);
            if (!err)
                err = devlink_fmsg_obj_nest_end(fmsg);
            if (!err)
                err = devlink_fmsg_reply(fmsg, info, DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE);
            // The reply has already copied the entries into its own buffers, so the message is
            // freed on success and failure alike.
            devlink_fmsg_free(fmsg);
        }
    }
    devlink_reporter_put(r);
    return err;
}

// The first pass takes a dump if none is stored and notes its timestamp. If it sends 40 of 100
// entries, resume is saved as 40 and the next pass continues there. Once all 100 are out, a pass
// makes no progress and has no error, so its header is cancelled and the returned 0 ends the dump.
int devlink_health_reporter_dump_get_dumpit(skbuff *msg, netlink_dump_context *cb)
{
    const netlink_attribute *const *attrs = genl_dumpit_info(cb)->attrs;
    mutex_lock(&devlink_registry_mutex);
    devlink_instance *devlink = devlink_find_by_handle(devlink_dump_net(cb), attrs);
    devlink_reporter_rec *r = IS_ERR(devlink) ? nullptr : devlink_reporter_lookup(devlink, attrs);
    // The reference taken by the lookup keeps the reporter alive, so the registry lock need not be
    // held while the driver's dump callback runs.
    mutex_unlock(&devlink_registry_mutex);
    if (!r)
        return -EINVAL;
    int err = -EOPNOTSUPP;
    if (r->ops->dump) {
        health_dump_state st;
        memcpy(&st, cb->ctx, sizeof(st));
        mutex_lock(&r->dump_lock);
        err = 0;
        if (!st.resume) {
            if (!r->dump_fmsg)
                err = devlink_reporter_take_dump(r, nullptr, cb->extack);
            if (!err)
                st.dump_ts = r->dump_ts;
        }
        // dump_lock is released between passes, so the stored dump can change; the check keeps a
        // reader from getting entries of two different dumps.
        if (!err && (!r->dump_fmsg || r->dump_ts != st.dump_ts)) {
            if (cb->extack)
                cb->extack->msg = "devlink: Dump trampled, please retry";
            err = -EAGAIN;
        }
        if (!err) {
            void *hdr = genlmsg_put(msg, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, &devlink_family,
                                    NLM_F_ACK | NLM_F_MULTI, DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET);
            if (!hdr) {
                err = -EMSGSIZE;
            } else {
                int resume = (int)st.resume;
                err = devlink_fmsg_encode(r->dump_fmsg, msg, &resume);
                // -EMSGSIZE with progress just means a full buffer, which is sent. Without
                // progress the error is returned as it is: 0 at the end of the list, or -EMSGSIZE
                // when the next entry does not fit at all.
                if ((err && err != -EMSGSIZE) || resume == (int)st.resume) {
                    genlmsg_cancel(msg, hdr);
                } else {
                    st.resume = resume;
                    genlmsg_end(msg, hdr);
                    err = (int)msg->len;
                }
            }
        }
        memcpy(cb->ctx, &st, sizeof(st));
        mutex_unlock(&r->dump_lock);
    }
    devlink_reporter_put(r);
    return err;
}

int devlink_health_reporter_dump_clear_doit(skbuff *, genl_request_info *info)
{
    devlink_reporter_rec *r = devlink_reporter_from_info(info);
    if (!r)
        return -EINVAL;
    int err = -EOPNOTSUPP;
    if (r->ops->dump) {
        mutex_lock(&r->dump_lock);
        // Once the pointer is null, a later failure or dump request can build a new dump. Clearing
        // when nothing is stored also succeeds.
        devlink_reporter_dump_drop(r);
        mutex_unlock(&r->dump_lock);
        err = 0;
    }
    devlink_reporter_put(r);
    return err;
}

int devlink_health_reporter_test_doit(skbuff *, genl_request_info *info)
{
    devlink_reporter_rec *r = devlink_reporter_from_info(info);
    if (!r)
        return -EINVAL;
    // The callback's result goes straight back to the requester; this handler changes neither the
    // state nor the counters itself.
    const int err = r->ops->test ? r->ops->test(r, info->extack) : -EOPNOTSUPP;
    devlink_reporter_put(r);
    return err;
}
