// The flow-label manager: labels reserved through IPV6_FLOWLABEL_MGR, the
// per-socket lists of held labels, lingering and collection, the send-side
// lookups and /proc/net/ip6_flowlabel.
//
// Locks: the table lock covers the chains, the count and the collector
// timer; the socket-list lock covers every socket's list. Both are taken
// with soft interrupts off; readers walk under RCU.
#include <net/ipv6_flowlabel.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_opt.h>
#include <net/ipv6_datagram.h>
#include <net/ipv6.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <morvu/hardirq.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/mm_util.h>
#include <morvu/proc_fs.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/net_utils.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/random.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <morvu/timer.h>
#include <morvu/uaccess.h>
#include <morvu/workqueue.h>

// Keeps a table of reserved IPv6 flow labels that sockets can share, keyed by namespace and label.
// ip6_flowlabel_setopt takes the requests: GET builds a record, joins one already in the table or
// enters the new one, and links it to the socket; PUT and fl6_sock_drop_all undo the link. The
// user count covers list entries and temporary lookups; at zero a record lingers until the
// collector unlinks it, and RCU delays the free for lockless readers. This counter follows the
// number of restricting records, so that fl6_sock_label_lookup can return early while there are
// none.
constinit atomic_t ipv6_flowlabel_exclusive = {};

namespace {

// Used both as a bit mask and as the last bucket index, so it must stay a power of two minus one.
constexpr int FL_HASH_MASK = 255;
constexpr u32 FL_MIN_LINGER = 6;  // seconds
constexpr u32 FL_MAX_LINGER = 150; // seconds without CAP_NET_ADMIN
// Limits the records of all namespaces together, since fl_size is not split by namespace.
constexpr int FL_MAX_SIZE = 4096;
constexpr int FL_MAX_PER_SOCK = 32;
constexpr u32 FL_GC_RETRY = 150; // ticks
constexpr int IPPROTO_TCP_PROTO = 6;

constinit ip6_fl_record *fl_ht[FL_HASH_MASK + 1] = {};
// Records linked in the chains, lingering ones included; it changes only with a link or unlink
// under the table lock.
constinit int fl_size = 0;
constinit spinlock_t ip6_fl_lock = {};
constinit spinlock_t ip6_sk_fl_lock = {};
constinit wheel_timer ip6_fl_gc_timer = {};
// While false, release and collection leave the timer alone, because it has not been set up yet.
constinit bool ip6_fl_gc_ready = false;

// Decrements of the exclusive switch wait a second, so that a socket that
// takes and drops labels in a loop does not flip it each time.
constinit atomic_t fl_excl_pending = {};
constinit delayed_work_item fl_excl_work = {};
constinit bool fl_excl_work_ready = false;

// Adds a user unless the count is zero. A failed exchange reloads c with the current value, so the
// loop ends either with c + 1 stored or with c seen as zero. Zero must stay zero here, as the
// collector may be unlinking the record.
bool fl_users_get(atomic_t *v)
{
    int c = atomic_read(v);
    while (c && !__atomic_compare_exchange_n(&v->counter, &c, c + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    return c != 0;
}

// The low eight bits in host order pick the chain: label 0x12345 goes to bucket 0x45, which is 69.
// The namespace is not hashed, so equal labels of two namespaces share a chain.
inline u32 fl_hash(__be32 label) { return be32_to_cpu(label) & FL_HASH_MASK; }

// Holds the table lock for a scope. It needs a name, as an unnamed temporary would unlock at once,
// and nothing inside the scope may sleep.
class [[nodiscard]] fl_table_guard {
public:
    fl_table_guard()
    {
        // Soft interrupts go off first: the collector timer takes the same lock and would spin
        // forever if it ran on this CPU while the lock was held.
        local_bh_disable();
        spin_lock(&ip6_fl_lock);
    }
    ~fl_table_guard()
    {
        spin_unlock(&ip6_fl_lock);
        local_bh_enable();
    }
    fl_table_guard(const fl_table_guard &) = delete;
    fl_table_guard &operator=(const fl_table_guard &) = delete;
};

// The same for the socket lists. The two locks are not nested: an entry is unlinked under this
// one, and its label is released under the table lock afterwards.
class [[nodiscard]] fl_socklist_guard {
public:
    fl_socklist_guard()
    {
        local_bh_disable();
        spin_lock(&ip6_sk_fl_lock);
    }
    ~fl_socklist_guard()
    {
        spin_unlock(&ip6_sk_fl_lock);
        local_bh_enable();
    }
    fl_socklist_guard(const fl_socklist_guard &) = delete;
    fl_socklist_guard &operator=(const fl_socklist_guard &) = delete;
};

// Tells whether a record counts in the exclusive switch, by its share or by carrying headers. The
// answer must be the same when fl_label_create counts the record and when fl_free uncounts it, or
// the switch drifts.
bool fl_restricts(const ip6_fl_record *fl)
{
    return (fl->share >= IPV6_FL_S_EXCL && fl->share <= IPV6_FL_S_USER) || fl->opt;
}

void fl_excl_work_fn(work_item *)
{
    // Takes the whole batch in one exchange; decrements added while the loop runs are left for the
    // next run.
    int n = atomic_xchg(&fl_excl_pending, 0);
    while (n-- > 0)
        atomic_dec(&ipv6_flowlabel_exclusive);
}

void fl_excl_dec_deferred()
{
    if (!fl_excl_work_ready) {
        atomic_dec(&ipv6_flowlabel_exclusive);
        return;
    }
    // If the work is already pending, queueing it does nothing and that run must find this
    // decrement, so the increment comes first.
    atomic_inc(&fl_excl_pending);
    queue_delayed_work(system_wq, &fl_excl_work, HZ);
}

void fl_free_rcu(rcu_callback_node *head)
{
    ip6_fl_record *fl = container_of(head, ip6_fl_record, rcu);
    // owner.pid is set only for process labels, so the share is tested first. The reference came
    // from get_task_pid in fl_label_create.
    if (fl->share == IPV6_FL_S_PROCESS && fl->owner.pid)
        put_pid(fl->owner.pid);
    kfree(fl->opt);
    kfree(fl);
}

// A record that never entered the table, or one just unlinked from it.
void fl_free(ip6_fl_record *fl)
{
    if (!fl)
        return;
    if (fl_restricts(fl))
        fl_excl_dec_deferred();
    // Readers may still stand on the record and follow its next pointer, so the memory goes only
    // after a grace period.
    call_rcu(&fl->rcu, fl_free_rcu);
}

// Under the table lock.
void fl_gc_schedule(u32 when)
{
    if (!ip6_fl_gc_ready)
        return;
    // The timer is only pulled earlier: if it is pending for tick 5000, a call with 4000 moves it
    // and one with 6000 does not, since the collector rearms itself for later records.
    if (!timer_pending(&ip6_fl_gc_timer) || time_after(ip6_fl_gc_timer.expires, when))
        mod_timer(&ip6_fl_gc_timer, when);
}

// Gives up one user. The last one to go starts the linger period and arms the collector; the
// record stays in the table until the collector takes it out.
void fl_label_release(ip6_fl_record *fl)
{
    fl_table_guard g;
    fl->lastuse = jiffies;
    if (atomic_dec_and_test(&fl->users)) {
        // Expiry moves only later: last use at tick 1000 with linger 600 turns an expiry of 1200
        // into 1600, but leaves 2000 as it is.
        const u32 ttd = fl->lastuse + fl->linger;
        if (time_after(ttd, fl->expires))
            fl->expires = ttd;
        // Nobody may join an exclusive label again: its headers can go.
        if (fl->share == IPV6_FL_S_EXCL && fl->opt) {
            kfree(fl->opt);
            fl->opt = nullptr;
            // It no longer counts as restricting by its options alone;
            // share 1 keeps it counted.
        }
        fl_gc_schedule(fl->expires);
    }
}

// The collector's body, under the table lock.
void fl_collect_locked()
{
    const u32 now = jiffies;
    bool have_sched = false;
    u32 sched = 0;
    for (int i = 0; i <= FL_HASH_MASK; i++) {
        ip6_fl_record **flp = &fl_ht[i];
        while (ip6_fl_record *fl = *flp) {
            // Records in use are passed over and do not set the next run, since their expiry has
            // no effect until the last user goes.
            if (atomic_read(&fl->users) == 0) {
                // Worked out again here because fl6_sock_label_put can drop the last user without
                // updating the expiry.
                const u32 ttd = fl->lastuse + fl->linger;
                if (time_after(ttd, fl->expires))
                    fl->expires = ttd;
                if (time_after_eq(now, fl->expires)) {
                    *flp = fl->next;
                    // fl->next stays intact for readers still on the record, and flp is not
                    // advanced because it already leads to the successor.
                    fl_free(fl);
                    fl_size--;
                    continue;
                }
                // Keeps the earliest expiry among lingering records. The separate flag is needed
                // because zero is a valid tick value.
                if (!have_sched || time_before(fl->expires, sched)) {
                    sched = fl->expires;
                    have_sched = true;
                }
            }
            flp = &fl->next;
        }
    }
    // The remaining records are all in use. Look again later, as fl6_sock_label_put lowers the
    // count without arming the timer.
    if (!have_sched && fl_size) {
        sched = now + FL_GC_RETRY;
        have_sched = true;
    }
    if (have_sched && ip6_fl_gc_ready)
        mod_timer(&ip6_fl_gc_timer, sched);
}

void fl_label_collect(wheel_timer *)
{
    // Timer callbacks run in soft interrupt context, so the plain lock is enough here.
    spin_lock(&ip6_fl_lock);
    fl_collect_locked();
    spin_unlock(&ip6_fl_lock);
}

// Under the table lock or RCU.
ip6_fl_record *fl_lookup_locked(const net_namespace *net, __be32 label)
{
    // Records with zero users are found too, so a caller under RCU alone needs fl_users_get before
    // it keeps the result.
    for (ip6_fl_record *fl = rcu_dereference(fl_ht[fl_hash(label)]); fl; fl = rcu_dereference(fl->next))
        if (fl->label == label && fl->fl_net == net)
            return fl;
    return nullptr;
}

// The namespace's record with one more user, or null.
ip6_fl_record *fl_label_find(net_namespace *net, __be32 label)
{
    rcu_read_lock();
    ip6_fl_record *fl = fl_lookup_locked(net, label & cpu_to_be32(IPV6_FLOWLABEL_MASK));
    // A lingering record with no users is reported as absent. fl_get can still revive it through
    // fl_label_enter, where the table lock keeps the collector out.
    if (fl && !fl_users_get(&fl->users))
        fl = nullptr;
    rcu_read_unlock();
    return fl;
}

// Enters fl, or returns the record already there with one more user.
ip6_fl_record *fl_label_enter(ip6_fl_record *fl, __be32 label)
{
    label &= cpu_to_be32(IPV6_FLOWLABEL_MASK);
    // Lookup and insert share one hold of the lock, so two sockets cannot enter the same label
    // twice in a namespace.
    fl_table_guard g;
    if (label == 0) {
        for (;;) {
            fl->label = cpu_to_be32(get_random_u32()) & cpu_to_be32(IPV6_FLOWLABEL_MASK);
            // Zero stands for "choose one" in a request, so it is drawn again, as is a label
            // already taken in this namespace.
            if (fl->label && !fl_lookup_locked(fl->fl_net, fl->label))
                break;
        }
    } else {
        if (ip6_fl_record *lfl = fl_lookup_locked(fl->fl_net, label)) {
            // A plain increment may raise the count from zero, because the collector cannot unlink
            // the record while the lock is held.
            atomic_inc(&lfl->users);
            return lfl;
        }
        fl->label = label;
    }
    fl->lastuse = jiffies;
    fl->next = fl_ht[fl_hash(fl->label)];
    // The record is complete, next pointer included, before this publishes it to lockless readers.
    rcu_assign_pointer(fl_ht[fl_hash(fl->label)], fl);
    fl_size++;
    return nullptr;
}

// Raises linger and expiry but does not lower them. Both times are converted and checked before
// the record is touched, so a refusal changes nothing.
int fl_label_renew(ip6_fl_record *fl, u32 linger, u32 expires)
{
    const auto ticks = [](u32 secs, u32 *out) -> int {
        // A request for 3 seconds becomes 6, while one for 200 is refused without CAP_NET_ADMIN.
        if (secs < FL_MIN_LINGER) {
            *out = FL_MIN_LINGER * HZ;
            return 0;
        }
        if (secs > FL_MAX_LINGER && !capable(CAP_NET_ADMIN))
            return -EPERM;
        *out = secs * HZ;
        return 0;
    };
    u32 l, e;
    if (ticks(linger, &l) || ticks(expires, &e))
        return -EPERM;
    fl_table_guard g;
    fl->lastuse = jiffies;
    if (time_before(fl->linger, l))
        fl->linger = l;
    // The expiry may not be shorter than the linger period: linger 20 s with expires 10 s gives an
    // expiry 20 s from now.
    if (time_before(e, fl->linger))
        e = fl->linger;
    if (time_after(fl->lastuse + e, fl->expires))
        fl->expires = fl->lastuse + e;
    return 0;
}

user_namespace *net_user_ns(net_namespace *net) { return net->user_ns ? net->user_ns : &init_user_ns; }

ipv6_fl_socklist *fl_sock_entries(sock *sk) { return rcu_dereference(inet6_sk(sk)->ipv6_fl_list); }

// The socket's record with that label, without a reference; under RCU.
ip6_fl_record *fl_sock_find(sock *sk, __be32 label)
{
    for (ipv6_fl_socklist *sfl = fl_sock_entries(sk); sfl; sfl = rcu_dereference(sfl->next))
        if (sfl->fl->label == label)
            return sfl->fl;
    return nullptr;
}

// A new record from the request; extension headers follow it in optval.
ip6_fl_record *fl_label_create(sock *sk, const in6_flowlabel_req *freq, sock_option_pointer optval, int optlen,
                               int *err_p)
{
    net_namespace *net = sock_net(sk);
    int err;
    // Bytes of header data behind the fixed request: with a 32-byte request, an optlen of 56
    // leaves 24. The bound below caps the allocation a caller can ask for.
    const int olen = optlen - (int)sizeof(*freq);
    if (olen > 65536) {
        *err_p = -EINVAL;
        return nullptr;
    }
    // Zeroed, so that the failure path can test share and owner from whatever point it is entered.
    auto *fl = static_cast<ip6_fl_record *>(kzalloc(sizeof(ip6_fl_record), GFP_KERNEL));
    if (!fl) {
        *err_p = -ENOMEM;
        return nullptr;
    }
    if (olen > 0) {
        // The headers live right behind the set; the parser points into them.
        auto *opt = static_cast<ipv6_opt_set *>(kzalloc(sizeof(ipv6_opt_set) + (size_t)olen, GFP_KERNEL));
        err = -ENOMEM;
        if (!opt)
            goto done;
        fl->opt = opt;
        opt->tot_len = (int)sizeof(*opt) + olen;
        refcount_set(&opt->refcnt, 1);
        sock_option_pointer headers = optval;
        if (headers.is_kernel)
            headers.kernel = static_cast<const u8 *>(headers.kernel) + sizeof(*freq);
        else
            headers.user = static_cast<const u8 __user *>(headers.user) + sizeof(*freq);
        err = -EFAULT;
        if (sockopt_copy_in(opt + 1, headers, (size_t)olen))
            goto done;
        // The bytes are parsed as control messages. The flow key and the cookie only serve the
        // parser; the option set is what is kept.
        msg_header msg = {};
        msg.msg_controllen = (size_t)olen;
        msg.msg_control = opt + 1;
        ipv6_flow_key flowi6;
        ipv6_record_clear(&flowi6);
        ipcm6_cookie ipc6;
        ipcm6_init(&ipc6);
        ipc6.opt = opt;
        err = ip6_datagram_send_ctl(net, sk, &msg, &flowi6, &ipc6);
        if (err)
            goto done;
        // Headers of the fragmentable part are refused, because fl6_merge_options takes that part
        // from its fopt argument and not from the label.
        err = -EINVAL;
        if (opt->opt_flen)
            goto done;
        // An empty set is dropped, as keeping it would make even a freely shared label restricting
        // in fl_restricts.
        if (opt->opt_nflen == 0) {
            kfree(opt);
            fl->opt = nullptr;
        }
    }
    fl->fl_net = net;
    // The renewal compares against this value, so it must start at the present tick; a zero could
    // count as later than the new expiry and block it.
    fl->expires = jiffies;
    err = fl_label_renew(fl, freq->flr_linger, freq->flr_expires);
    if (err)
        goto done;
    fl->share = freq->flr_share;
    // Serves both the address test and the default case of the switch below.
    err = -EINVAL;
    if (ipv6_addr_any(&freq->flr_dst) || ipv6_addr_v4mapped(&freq->flr_dst))
        goto done;
    fl->dst = freq->flr_dst;
    // This user belongs to the requesting socket; fl_link hands it over to the list entry.
    atomic_set(&fl->users, 1);
    switch (fl->share) {
    case IPV6_FL_S_EXCL:
    case IPV6_FL_S_ANY:
        break;
    case IPV6_FL_S_PROCESS:
        // Holds a reference on the pid, so its address cannot be reused while fl_join compares
        // owners by pointer.
        fl->owner.pid = get_task_pid(get_current(), PIDTYPE_TGID);
        break;
    case IPV6_FL_S_USER:
        fl->owner.uid = current_euid();
        break;
    default:
        goto done;
    }
    // Once counted, the record must be freed through fl_free, which undoes the increment. The
    // namespace flag is not lowered with it.
    if (fl_restricts(fl)) {
        if (ipv6_net_state *st = ipv6_net_if_ready(net))
            st->flowlabel_has_excl = 1;
        atomic_inc(&ipv6_flowlabel_exclusive);
    }
    return fl;

done:
    // Not yet counted in the switch: free directly.
    if (fl->share == IPV6_FL_S_PROCESS && fl->owner.pid)
        put_pid(fl->owner.pid);
    kfree(fl->opt);
    kfree(fl);
    *err_p = err;
    return nullptr;
}

int fl_sock_count(sock *sk)
{
    int count = 0;
    rcu_read_lock();
    for (ipv6_fl_socklist *sfl = fl_sock_entries(sk); sfl; sfl = rcu_dereference(sfl->next))
        count++;
    rcu_read_unlock();
    return count;
}

// Puts the entry at the head of the socket's list, where it takes over one user of fl. No earlier
// entry for the same label is looked for, so a socket that gets a label twice needs two PUTs.
void fl_link(ipv6_sock_info *np, ipv6_fl_socklist *sfl, ip6_fl_record *fl)
{
    fl_socklist_guard g;
    sfl->fl = fl;
    sfl->next = np->ipv6_fl_list;
    rcu_assign_pointer(np->ipv6_fl_list, sfl);
}

void fl_socklist_free_rcu(rcu_callback_node *head) { kfree(container_of(head, ipv6_fl_socklist, rcu)); }

// Switches on reflection, a socket mode that needs no record in the table. It is for TCP only and
// refused while the namespace demands consistent labels.
int fl_reflect_get(sock *sk)
{
    const ipv6_net_state *st = ipv6_net_if_ready(sock_net(sk));
    if (st && st->flowlabel_consistency) {
        if (net_ratelimit())
            pr_info("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
        return -EPERM;
    }
    if (sk->sk_protocol != IPPROTO_TCP_PROTO)
        return -ENOPROTOOPT;
    inet6_sk(sk)->repflow = 1;
    return 0;
}

int fl_put(sock *sk, const in6_flowlabel_req *freq)
{
    ipv6_sock_info *np = inet6_sk(sk);
    if (freq->flr_flags & IPV6_FL_F_REFLECT) {
        if (sk->sk_protocol != IPPROTO_TCP_PROTO)
            return -ENOPROTOOPT;
        if (!np->repflow)
            return -ESRCH;
        np->flow_label = 0;
        np->repflow = 0;
        return 0;
    }
    ipv6_fl_socklist *sfl = nullptr;
    {
        fl_socklist_guard g;
        // Walking by the address of the link lets the head and inner entries be unlinked alike.
        // After a full walk sfl is null, which the test below relies on.
        for (ipv6_fl_socklist **sflp = &np->ipv6_fl_list; (sfl = *sflp) != nullptr; sflp = &sfl->next) {
            if (sfl->fl->label == freq->flr_label) {
                // The socket must stop sending a label it gives up; the bits outside the label are
                // kept.
                if (freq->flr_label == (np->flow_label & cpu_to_be32(IPV6_FLOWLABEL_MASK)))
                    np->flow_label &= ~cpu_to_be32(IPV6_FLOWLABEL_MASK);
                *sflp = sfl->next;
                break;
            }
        }
    }
    if (!sfl)
        return -ESRCH;
    // Once unlinked, the entry cannot be found by another PUT, so its user is released exactly
    // once. Readers may still be on it, hence the delayed free.
    fl_label_release(sfl->fl);
    call_rcu(&sfl->rcu, fl_socklist_free_rcu);
    return 0;
}

// Tries the socket's own labels first. Failing that, a caller with CAP_NET_ADMIN over the
// namespace may renew a label it does not hold, provided the request names share none.
int fl_renew(sock *sk, const in6_flowlabel_req *freq)
{
    net_namespace *net = sock_net(sk);
    rcu_read_lock();
    ip6_fl_record *fl = fl_sock_find(sk, freq->flr_label);
    if (fl) {
        // RCU is held through the renewal because fl_sock_find took no user.
        const int err = fl_label_renew(fl, freq->flr_linger, freq->flr_expires);
        rcu_read_unlock();
        return err;
    }
    rcu_read_unlock();
    if (freq->flr_share == IPV6_FL_S_NONE && ns_capable(net_user_ns(net), CAP_NET_ADMIN)) {
        fl = fl_label_find(net, freq->flr_label);
        if (fl) {
            const int err = fl_label_renew(fl, freq->flr_linger, freq->flr_expires);
            // Gives back the user from fl_label_find; if the holders left meanwhile, this also
            // arms the collector.
            fl_label_release(fl);
            return err;
        }
    }
    return -ESRCH;
}

// Joins r, an existing record with a user taken for us, when the request
// may share it; the new record fl is freed on success, the caller's on
// failure.
int fl_join(sock *sk, const in6_flowlabel_req *freq, ip6_fl_record *fl, ip6_fl_record *r, ipv6_fl_socklist *sfl)
{
    int err = -EEXIST;
    if (freq->flr_flags & IPV6_FL_F_EXCL)
        goto release;
    err = -EPERM;
    // An exclusive label is refused even to the socket that holds it, and otherwise the share
    // modes must match exactly.
    if (r->share == IPV6_FL_S_EXCL || r->share != fl->share)
        goto release;
    if (r->share == IPV6_FL_S_PROCESS && r->owner.pid != fl->owner.pid)
        goto release;
    if (r->share == IPV6_FL_S_USER && r->owner.uid != fl->owner.uid)
        goto release;
    err = -ENOMEM;
    if (!sfl)
        goto release;
    {
        // The shared record keeps the longer of both times, so joining cannot shorten another
        // holder's reservation.
        fl_table_guard g;
        if (time_before(r->linger, fl->linger))
            r->linger = fl->linger;
        if (time_before(r->expires, fl->expires))
            r->expires = fl->expires;
    }
    fl_link(inet6_sk(sk), sfl, r);
    fl_free(fl);
    return 0;
release:
    fl_label_release(r);
    return err;
}

// Builds the new record before looking for an existing one, since its allocations may sleep and
// its share, owner and times are what fl_join compares. A named label in use is joined; otherwise
// the create flag is required, and label zero asks for a random one.
int fl_get(sock *sk, const in6_flowlabel_req *freq, sock_option_pointer optval, int optlen)
{
    ipv6_sock_info *np = inet6_sk(sk);
    net_namespace *net = sock_net(sk);
    if (freq->flr_flags & IPV6_FL_F_REFLECT)
        return fl_reflect_get(sk);
    if (freq->flr_label & ~cpu_to_be32(IPV6_FLOWLABEL_MASK))
        return -EINVAL;
    const ipv6_net_state *st = ipv6_net_if_ready(net);
    if (st && st->flowlabel_state_ranges && (freq->flr_label & cpu_to_be32(IPV6_FLOWLABEL_STATELESS_FLAG)))
        return -ERANGE;

    int err = 0;
    ip6_fl_record *fl = fl_label_create(sk, freq, optval, optlen, &err);
    if (!fl)
        return err;
    auto *sfl = static_cast<ipv6_fl_socklist *>(kmalloc(sizeof(ipv6_fl_socklist), GFP_KERNEL));

    if (freq->flr_label) {
        ip6_fl_record *r = nullptr;
        err = -EEXIST;
        rcu_read_lock();
        if (ip6_fl_record *own = fl_sock_find(sk, freq->flr_label)) {
            if (freq->flr_flags & IPV6_FL_F_EXCL) {
                rcu_read_unlock();
                goto fail;
            }
            if (fl_users_get(&own->users))
                r = own;
        }
        rcu_read_unlock();
        if (!r)
            r = fl_label_find(net, freq->flr_label);
        if (r) {
            err = fl_join(sk, freq, fl, r, sfl);
            if (err)
                goto fail;
            return 0;
        }
    }

    err = -ENOENT;
    if (!(freq->flr_flags & IPV6_FL_F_CREATE))
        goto fail;
    err = -ENOMEM;
    if (!sfl)
        goto fail;
    {
        int count;
        {
            fl_table_guard g;
            count = fl_size;
        }
        err = fl6_label_room_check(sk, count);
        if (err)
            goto fail;
    }
    if (ip6_fl_record *r = fl_label_enter(fl, freq->flr_label)) {
        // Someone entered the label meanwhile: share it if allowed.
        err = fl_join(sk, freq, fl, r, sfl);
        if (err)
            goto fail;
        return 0;
    }
    // The caller does not know the label yet, so it is written back into the request, 16 bytes in,
    // just behind the destination address.
    if (!freq->flr_label) {
        // A fault here does not undo the reservation.
        if (optval.is_kernel)
            memcpy(const_cast<u8 *>(static_cast<const u8 *>(optval.kernel)) + 16, &fl->label, 4);
        else
            (void)_copy_to_user(const_cast<u8 __user *>(static_cast<const u8 __user *>(optval.user)) + 16,
                                &fl->label, 4);
    }
    fl_link(np, sfl, fl);
    return 0;

fail:
    // fl is not in the table on any path to here, so it needs no unlinking. sfl may be null, which
    // kfree accepts.
    fl_free(fl);
    kfree(sfl);
    return err;
}

// --- /proc/net/ip6_flowlabel -----------------------------------------------------

struct fl_iter_state {
    // Must stay first: fl_seq_net reads the private data through a pointer to this member's type.
    net_seq_private_area p;
    pid_namespace *pid_ns;
    // Chain of the record last returned, from which fl_get_next goes on.
    int bucket;
};

net_namespace *fl_seq_net(seq_file *seq) { return static_cast<net_seq_private_area *>(seq->private_data)->net; }

ip6_fl_record *fl_get_first(seq_file *seq)
{
    fl_iter_state *state = static_cast<fl_iter_state *>(seq->private_data);
    net_namespace *net = fl_seq_net(seq);
    for (state->bucket = 0; state->bucket <= FL_HASH_MASK; ++state->bucket)
        for (ip6_fl_record *fl = rcu_dereference(fl_ht[state->bucket]); fl; fl = rcu_dereference(fl->next))
            if (fl->fl_net == net)
                return fl;
    return nullptr;
}

ip6_fl_record *fl_get_next(seq_file *seq, ip6_fl_record *fl)
{
    fl_iter_state *state = static_cast<fl_iter_state *>(seq->private_data);
    net_namespace *net = fl_seq_net(seq);
    for (fl = rcu_dereference(fl->next);;) {
        for (; fl; fl = rcu_dereference(fl->next))
            if (fl->fl_net == net)
                return fl;
        if (++state->bucket > FL_HASH_MASK)
            return nullptr;
        fl = rcu_dereference(fl_ht[state->bucket]);
    }
}

void *fl_seq_start(seq_file *seq, loff_t *pos)
{
    fl_iter_state *state = static_cast<fl_iter_state *>(seq->private_data);
    state->pid_ns = task_active_pid_ns(get_current());
    // Held until fl_seq_stop, so a record passed between the calls cannot be freed. It is taken
    // before any return because stop drops it unconditionally.
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    ip6_fl_record *fl = fl_get_first(seq);
    // Position 0 is the heading and 1 the first record, so position 3 takes two steps from the
    // first.
    for (loff_t n = *pos - 1; fl && n; n--)
        fl = fl_get_next(seq, fl);
    return fl;
}

void *fl_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return v == SEQ_START_TOKEN ? fl_get_first(seq) : fl_get_next(seq, static_cast<ip6_fl_record *>(v));
}

void fl_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int fl_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
        return 0;
    }
    const fl_iter_state *state = static_cast<fl_iter_state *>(seq->private_data);
    const ip6_fl_record *fl = static_cast<const ip6_fl_record *>(v);
    int owner = 0;
    if (fl->share == IPV6_FL_S_PROCESS) {
        owner = pid_nr_ns(fl->owner.pid, state->pid_ns);
    } else if (fl->share == IPV6_FL_S_USER) {
        user_namespace *ns = seq->file && seq->file->f_creds ? seq->file->f_creds->user_ns : &init_user_ns;
        owner = (int)from_kuid_munged(ns, fl->owner.uid);
    }
    // The signed cast lets an expiry already passed print as negative instead of as a huge number.
    seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", (unsigned int)be32_to_cpu(fl->label),
               fl->share, owner, atomic_read(&fl->users), (long)(fl->linger / HZ),
               (long)((s32)(fl->expires - jiffies) / HZ), &fl->dst, fl->opt ? fl->opt->opt_nflen : 0);
    return 0;
}

const seq_operations fl_seq_ops = {fl_seq_start, fl_seq_stop, fl_seq_next, fl_seq_show};

// The namespace's switches of the manager.
const sysctl_entry fl_sysctl_template[] = {
    {"flowlabel_consistency", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"flowlabel_state_ranges", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

// Takes out a namespace's unused records without waiting for their linger time; those with users
// are passed over.
void fl_net_purge(net_namespace *net)
{
    fl_table_guard g;
    for (int i = 0; i <= FL_HASH_MASK; i++) {
        ip6_fl_record **flp = &fl_ht[i];
        while (ip6_fl_record *fl = *flp) {
            if (fl->fl_net == net && atomic_read(&fl->users) == 0) {
                *flp = fl->next;
                fl_free(fl);
                fl_size--;
                continue;
            }
            flp = &fl->next;
        }
    }
}

int fl_net_init(net_namespace *net)
{
    ipv6_net_state *st = ipv6_net(net);
    if (!proc_create_net_data("ip6_flowlabel", 0444, net->proc_net, &fl_seq_ops, sizeof(fl_iter_state), nullptr))
        return -ENOMEM;
    // The data pointers differ by namespace, so each gets its own copy. Without it only the two
    // switches are missing, so the setup still succeeds.
    auto *table = static_cast<sysctl_entry *>(kmemdup(fl_sysctl_template, sizeof(fl_sysctl_template), GFP_KERNEL));
    if (table) {
        table[0].data = &st->flowlabel_consistency;
        table[1].data = &st->flowlabel_state_ranges;
        st->flowlabel_sysctl_table = table;
        st->flowlabel_sysctl = register_net_sysctl(net, "net/ipv6", table);
        if (!st->flowlabel_sysctl) {
            kfree(table);
            st->flowlabel_sysctl_table = nullptr;
        }
    }
    return 0;
}

void fl_net_exit(net_namespace *net)
{
    ipv6_net_state *st = ipv6_net(net);
    if (st->flowlabel_sysctl) {
        // Comes before the table is freed, as the registration refers to it.
        unregister_net_sysctl_table(st->flowlabel_sysctl);
        st->flowlabel_sysctl = nullptr;
    }
    kfree(st->flowlabel_sysctl_table);
    st->flowlabel_sysctl_table = nullptr;
    fl_net_purge(net);
    remove_proc_entry("ip6_flowlabel", net->proc_net);
}

constinit pernet_ops ip6_flowlabel_net_ops = {
    .init = fl_net_init,
    .exit = fl_net_exit,
};

} // namespace

// Grants room by how full the table is. Up to 31 records pass at once, as room is then above 4064.
// Beyond that, CAP_NET_ADMIN is needed by a socket with 32 labels, by one with any label while
// room is below 2048, and by every socket below 1024. At 4096 records the capability no longer
// helps.
int fl6_label_room_check(sock *sk, int count)
{
    const int room = FL_MAX_SIZE - count;
    if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK)
        return 0;
    const int n = fl_sock_count(sk);
    if (room <= 0)
        return -ENOBUFS;
    if (n >= FL_MAX_PER_SOCK || (n > 0 && room < FL_MAX_SIZE / 2) || room < FL_MAX_SIZE / 4)
        return capable(CAP_NET_ADMIN) ? 0 : -ENOBUFS;
    return 0;
}

int ip6_flowlabel_setopt(sock *sk, sock_option_pointer optval, int optlen)
{
    if (optlen < (int)sizeof(in6_flowlabel_req))
        return -EINVAL;
    in6_flowlabel_req freq;
    // Only the fixed part is copied here; fl_label_create fetches the headers behind it from
    // optval.
    if (sockopt_copy_in(&freq, optval, sizeof(freq)))
        return -EFAULT;
    switch (freq.flr_action) {
    case IPV6_FL_A_PUT:
        return fl_put(sk, &freq);
    case IPV6_FL_A_RENEW:
        return fl_renew(sk, &freq);
    case IPV6_FL_A_GET:
        return fl_get(sk, &freq, optval, optlen);
    default:
        return -EINVAL;
    }
}

// Answers from the first source that applies: the received flow information if the remote label is
// asked for, the reflected label, or the held record that matches the socket's sending label.
int ip6_flowlabel_getopt(sock *sk, in6_flowlabel_req *freq, int flags)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    if (flags & IPV6_FL_F_REMOTE) {
        freq->flr_label = np->rcv_flowinfo & cpu_to_be32(IPV6_FLOWLABEL_MASK);
        return 0;
    }
    if (np->repflow) {
        freq->flr_label = np->flow_label;
        return 0;
    }
    rcu_read_lock();
    for (ipv6_fl_socklist *sfl = fl_sock_entries(sk); sfl; sfl = rcu_dereference(sfl->next)) {
        const ip6_fl_record *fl = sfl->fl;
        if (fl->label == (np->flow_label & cpu_to_be32(IPV6_FLOWLABEL_MASK))) {
            // Keeps a concurrent renewal from changing expiry and linger between the reads.
            fl_table_guard g;
            freq->flr_label = fl->label;
            freq->flr_dst = fl->dst;
            freq->flr_share = fl->share;
            freq->flr_expires = (u16)((fl->expires - jiffies) / HZ);
            freq->flr_linger = (u16)(fl->linger / HZ);
            rcu_read_unlock();
            return 0;
        }
    }
    rcu_read_unlock();
    return -ENOENT;
}

// Finds a label among the socket's own and takes a user, to be given back with fl6_sock_label_put.
ip6_fl_record *__fl6_sock_lookup(sock *sk, __be32 label)
{
    label &= cpu_to_be32(IPV6_FLOWLABEL_MASK);
    rcu_read_lock();
    for (ipv6_fl_socklist *sfl = fl_sock_entries(sk); sfl; sfl = rcu_dereference(sfl->next)) {
        ip6_fl_record *fl = sfl->fl;
        // The count can already be zero, as an entry seen under RCU may have been unlinked and
        // released.
        if (fl->label == label && fl_users_get(&fl->users)) {
            fl->lastuse = jiffies;
            rcu_read_unlock();
            return fl;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

// Returns null when no restricting label calls for a check, a record with a user taken when the
// socket holds the label, and an error pointer when it does not.
ip6_fl_record *fl6_sock_label_lookup(sock *sk, __be32 label)
{
    if (atomic_read(&ipv6_flowlabel_exclusive) <= 0)
        return nullptr;
    const ipv6_net_state *st = ipv6_net_if_ready(sock_net(sk));
    if (!st || !READ_ONCE(st->flowlabel_has_excl))
        return nullptr;
    ip6_fl_record *fl = __fl6_sock_lookup(sk, label);
    return fl ? fl : static_cast<ip6_fl_record *>(ERR_PTR(-ENOENT));
}

// Accepts all three results of the lookup. It takes no lock and arms no timer; a later collector
// run picks up a record left at zero.
void fl6_sock_label_put(ip6_fl_record *fl)
{
    if (fl && !IS_ERR(fl))
        atomic_dec(&fl->users);
}

// Joins the label's unfragmentable headers with the fragmentable ones of fopt. opt_space is filled
// only when a mixture is needed, so the caller must use the returned pointer, which may be null.
ipv6_opt_set *fl6_merge_options(ipv6_opt_set *opt_space, ip6_fl_record *fl, ipv6_opt_set *fopt)
{
    ipv6_opt_set *fl_opt = fl ? fl->opt : nullptr;
    if (!fopt || fopt->opt_flen == 0)
        return fl_opt;
    if (fl_opt) {
        opt_space->hopopt = fl_opt->hopopt;
        opt_space->dst0opt = fl_opt->dst0opt;
        opt_space->srcrt = fl_opt->srcrt;
        opt_space->opt_nflen = fl_opt->opt_nflen;
    } else {
        // With no unfragmentable headers, fopt can be used as it is. If it has some, they are left
        // out by the cleared fields below.
        if (fopt->opt_nflen == 0)
            return fopt;
        opt_space->hopopt = nullptr;
        opt_space->dst0opt = nullptr;
        opt_space->srcrt = nullptr;
        opt_space->opt_nflen = 0;
    }
    opt_space->dst1opt = fopt->dst1opt;
    opt_space->opt_flen = fopt->opt_flen;
    opt_space->tot_len = fopt->tot_len;
    return opt_space;
}

// Gives up the labels one at a time, taking the list lock anew for each, so that it is not held
// while fl_label_release takes the table lock.
void fl6_sock_drop_all(sock *sk)
{
    ipv6_sock_info *np = inet6_sk(sk);
    if (!np || !rcu_access_pointer(np->ipv6_fl_list))
        return;
    for (;;) {
        ipv6_fl_socklist *sfl;
        {
            fl_socklist_guard g;
            sfl = np->ipv6_fl_list;
            if (!sfl)
                return;
            np->ipv6_fl_list = sfl->next;
        }
        fl_label_release(sfl->fl);
        call_rcu(&sfl->rcu, fl_socklist_free_rcu);
    }
}

void fl6_label_collect_now()
{
    fl_table_guard g;
    fl_collect_locked();
}

int fl6_label_count()
{
    fl_table_guard g;
    return fl_size;
}

// Unlike fl_label_find, also finds lingering records with zero users, and takes no user itself.
const ip6_fl_record *fl6_label_peek(const net_namespace *net, __be32 label)
{
    fl_table_guard g;
    return fl_lookup_locked(net, label & cpu_to_be32(IPV6_FLOWLABEL_MASK));
}

// Timer and work are set up before the namespaces are registered; the flags keep a second call
// from resetting either.
int ip6_flowlabel_subsys_init()
{
    if (!ip6_fl_gc_ready) {
        timer_setup(&ip6_fl_gc_timer, fl_label_collect, 0);
        ip6_fl_gc_ready = true;
    }
    if (!fl_excl_work_ready) {
        INIT_DELAYED_WORK(&fl_excl_work, fl_excl_work_fn);
        fl_excl_work_ready = true;
    }
    return register_pernet_subsys(&ip6_flowlabel_net_ops);
}

void ip6_flowlabel_subsys_exit()
{
    if (fl_excl_work_ready)
        flush_delayed_work(&fl_excl_work);
    if (ip6_fl_gc_ready)
        timer_delete_sync(&ip6_fl_gc_timer);
    unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}
