// The test key manager "ktkm" and /proc/ktxfrm. Acquires are answered 0 and
// recorded, events recorded, socket options compiled by ktkm::compile; it
// always listens. Writes to the file act in the writer's network name space,
// one command a write:
//   state TYPE MODE SPI SRC DST [reqid=N] [replay=N] [seq=N] [hardpkts=N] [key=HEX]
//   delstate SPI DST
//   policy DIR ACTION SRC/LEN DST/LEN [prio=N] [proto=N] [tmpl=MODE,SRC,DST,REQID[,opt]]...
//   flush | watch | clear | eth IF
// MODE is transport, tunnel or beet; DIR in, out or fwd; ACTION allow or
// block; a family follows from the addresses. "watch" records, at local
// delivery in the writer's name space, the security path of each packet
// that has one. "eth" gives a ktnet device that is down Ethernet framing,
// so that IP crosses the pair as it would a wire. Reads show the records and the reader's name space's
// states with their counters.
#include "xfrm_ktkm.h"
#include <net/netfilter.h>
#include <net/ethernet.h>
#include <morvu/netdevice.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <morvu/proc_fs.h>
#include <morvu/fs.h>
#include <morvu/nsproxy.h>
#include <morvu/sched.h>
#include <asm/current.h>
#include <morvu/net_utils.h>
#include <morvu/kstrtox.h>
#include <morvu/hex.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/hardirq.h>
#include <morvu/uaccess.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/printk.h>

namespace ktkm {

int rejects;

namespace {

constexpr unsigned int ring = 8;

struct acquire_rec {
    u32 seq;
    xfrm_address daddr, saddr;
    u16 family;
    u8 proto, mode;
    u32 reqid;
};
struct event_rec {
    u32 event, data;
    __be32 spi;
};
struct rx_rec {
    int len, verified;
    __be32 spi[XFRM_MAX_DEPTH];
};

struct records {
    unsigned int acquires, events, compiled, rx;
    acquire_rec acq[ring];
    event_rec ev[ring * 2];
    rx_rec last_rx;
} rec;
constinit spinlock_t rec_lock = {0};

struct named_type {
    const char *name;
    const xfrm_type *type;
} types[4];

void lock()
{
    local_bh_disable();
    spin_lock(&rec_lock);
}
void unlock()
{
    spin_unlock(&rec_lock);
    local_bh_enable();
}

// ---------------------------------------------------------------------------
// The key manager.

int km_notify(xfrm_state *x, const xfrm_km_event *c)
{
    lock();
    event_rec &e = rec.ev[rec.events++ % (ring * 2)];
    e = {c->event, c->data.hard, x ? x->id.spi : 0};
    unlock();
    return 0;
}

int km_notify_policy(xfrm_policy *, int dir, const xfrm_km_event *c)
{
    lock();
    event_rec &e = rec.ev[rec.events++ % (ring * 2)];
    e = {c->event, (u32)dir, 0};
    unlock();
    return 0;
}

int km_acquire(xfrm_state *x, xfrm_tmpl *, xfrm_policy *)
{
    lock();
    acquire_rec &a = rec.acq[rec.acquires++ % ring];
    a = {x->km.seq, x->id.daddr, x->props.saddr, x->props.family, x->id.proto, x->props.mode, x->props.reqid};
    unlock();
    return 0;
}

xfrm_policy *km_compile(sock *sk, int opt, u8 *data, int len, int *dir)
{
    xfrm_policy *p = compile(sk, opt, data, len, dir);
    if (p)
        __atomic_add_fetch(&rec.compiled, 1, __ATOMIC_RELAXED);
    return p;
}

bool km_is_alive(const xfrm_km_event *) { return true; }

constinit xfrm_key_manager ktkm_km = {
    .list = {},
    .notify = km_notify,
    .acquire = km_acquire,
    .compile_policy = km_compile,
    .new_mapping = nullptr,
    .notify_policy = km_notify_policy,
    .report = nullptr,
    .migrate = nullptr,
    .is_alive = km_is_alive,
};

// ---------------------------------------------------------------------------
// Security paths at local delivery.

unsigned int watch_hook(void *, skbuff *skb, const nf_hook_context *)
{
    const sec_path *sp = skb_sec_path(skb);
    if (!sp)
        return NF_ACCEPT;
    lock();
    rec.rx++;
    rec.last_rx.len = sp->len;
    rec.last_rx.verified = sp->verified_cnt;
    for (int i = 0; i < XFRM_MAX_DEPTH; i++)
        rec.last_rx.spi[i] = i < sp->len && sp->xvec[i] ? sp->xvec[i]->id.spi : 0;
    unlock();
    return NF_ACCEPT;
}

const nf_hook_record watch_records[2] = {
    {watch_hook, nullptr, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_IN, 0x7fffffff},
    {watch_hook, nullptr, nullptr, NFPROTO_IPV6, NF_INET_LOCAL_IN, 0x7fffffff},
};

// ---------------------------------------------------------------------------
// Commands.

net_namespace *current_net() { return get_current()->ns_proxy->net_ns; }

bool parse_addr(const char *s, xfrm_address *a, u16 *family)
{
    memset(a, 0, sizeof(*a));
    if (strchr(s, ':')) {
        *family = 10;
        return in6_pton(s, -1, a->bytes, -1, nullptr) == 1;
    }
    *family = 2;
    return in4_pton(s, -1, a->bytes, -1, nullptr) == 1;
}

// ADDR/LEN; a missing length is the full one.
bool parse_prefix(char *s, xfrm_address *a, u8 *plen, u16 *family)
{
    char *len = strchr(s, '/');
    if (len)
        *len++ = 0;
    if (!parse_addr(s, a, family))
        return false;
    const unsigned int full = *family == 2 ? 32 : 128;
    unsigned int n = full;
    if (len && (kstrtouint(len, 10, &n) || n > full))
        return false;
    *plen = (u8)n;
    return true;
}

int parse_mode(const char *s)
{
    if (!strcmp(s, "transport"))
        return XFRM_MODE_TRANSPORT;
    if (!strcmp(s, "tunnel"))
        return XFRM_MODE_TUNNEL;
    if (!strcmp(s, "beet"))
        return XFRM_MODE_BEET;
    return -EINVAL;
}

// "name=value" with a number value.
bool opt_num(const char *tok, const char *name, u32 *v)
{
    const size_t n = strlen(name);
    return !strncmp(tok, name, n) && tok[n] == '=' && !kstrtou32(tok + n + 1, 0, v);
}

char *next(char **s)
{
    char *t;
    do
        t = strsep(s, " \t\n");
    while (t && !*t);
    return t;
}

int cmd_state(net_namespace *net, char *args)
{
    char *tname = next(&args), *mname = next(&args), *spis = next(&args), *srcs = next(&args), *dsts = next(&args);
    if (!dsts)
        return -EINVAL;
    const xfrm_type *type = find_type(tname);
    const int mode = parse_mode(mname);
    u32 spi;
    xfrm_address src, dst;
    u16 fs, fd;
    if (!type)
        return -ENOENT;
    if (mode < 0 || kstrtou32(spis, 0, &spi) || !spi || !parse_addr(srcs, &src, &fs) ||
        !parse_addr(dsts, &dst, &fd) || fs != fd)
        return -EINVAL;
    u32 reqid = 0, replay = 32, seq = 0, hardpkts = 0;
    key *k = nullptr;
    int err = -EINVAL;
    for (char *t; (t = next(&args));) {
        if (opt_num(t, "reqid", &reqid) || opt_num(t, "replay", &replay) || opt_num(t, "seq", &seq) ||
            opt_num(t, "hardpkts", &hardpkts))
            continue;
        if (!strncmp(t, "key=", 4) && !k) {
            const size_t hex = strlen(t + 4);
            k = static_cast<key *>(kzalloc(sizeof(key), GFP_KERNEL));
            if (!k)
                return -ENOMEM;
            if (!hex || hex % 2 || hex / 2 > sizeof(k->bytes) || hex2bin(k->bytes, t + 4, hex / 2))
                goto bad;
            k->len = (u32)(hex / 2);
            continue;
        }
        goto bad;
    }
    if (replay > 255)
        goto bad;
    {
        const xfrm_mode *outer = xfrm_get_mode((unsigned int)mode, fd);
        if (!outer) {
            err = -EPROTONOSUPPORT;
            goto bad;
        }
        xfrm_state *x = xfrm_state_alloc(net);
        if (!x) {
            err = -ENOMEM;
            goto bad;
        }
        x->id.daddr = dst;
        x->id.spi = cpu_to_be32(spi);
        x->id.proto = type->proto;
        x->props.saddr = src;
        x->props.family = fd;
        x->props.mode = (u8)mode;
        x->props.reqid = reqid;
        x->props.replay_window = (u8)replay;
        x->km.seq = seq;
        if (hardpkts)
            x->lft.hard_packet_limit = hardpkts;
        // No selector family: the state serves either inner family in
        // tunnel mode, as an unspecified selector allows.
        x->inner_mode = *outer;
        x->outer_mode = *outer;
        if (outer->flags & XFRM_MODE_FLAG_TUNNEL) {
            const xfrm_mode *other = xfrm_get_mode((unsigned int)mode, fd == 2 ? 10 : 2);
            if (other && (other->flags & XFRM_MODE_FLAG_TUNNEL)) {
                x->inner_mode_iaf = *other;
                x->has_inner_iaf = true;
            }
        }
        x->type = type;
        x->aead = k;
        k = nullptr;
        err = type->init_state ? type->init_state(x) : 0;
        if (!err)
            err = xfrm_init_replay(x);
        if (!err) {
            x->km.state = XFRM_STATE_VALID;
            err = xfrm_state_add(x);
        }
        if (err) {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
        }
        return err;
    }
bad:
    kfree(k);
    return err;
}

int cmd_delstate(net_namespace *net, char *args)
{
    char *spis = next(&args), *dsts = next(&args);
    u32 spi;
    xfrm_address dst;
    u16 fam;
    if (!dsts || kstrtou32(spis, 0, &spi) || !parse_addr(dsts, &dst, &fam))
        return -EINVAL;
    xfrm_state *x = xfrm_state_lookup(net, 0, &dst, cpu_to_be32(spi), IPPROTO_ESP_X, fam);
    if (!x)
        return -ESRCH;
    const int err = xfrm_state_delete(x);
    xfrm_state_put(x);
    return err;
}

// MODE,SRC,DST,REQID[,opt]
bool parse_tmpl(char *s, xfrm_tmpl *t)
{
    char *f[5];
    int n = 0;
    for (char *p; n < 5 && (p = strsep(&s, ","));)
        f[n++] = p;
    if (n < 4 || s)
        return false;
    const int mode = parse_mode(f[0]);
    u16 fs, fd;
    memset(t, 0, sizeof(*t));
    if (mode < 0 || !parse_addr(f[1], &t->saddr, &fs) || !parse_addr(f[2], &t->id.daddr, &fd) || fs != fd ||
        kstrtou32(f[3], 0, &t->reqid))
        return false;
    if (n == 5 && strcmp(f[4], "opt"))
        return false;
    t->optional = n == 5;
    t->id.proto = IPPROTO_ESP_X;
    t->mode = (u8)mode;
    t->encap_family = fd;
    t->allalgs = 1;
    t->aalgos = t->ealgos = t->calgos = ~0u;
    return true;
}

int cmd_policy(net_namespace *net, char *args)
{
    char *dirs = next(&args), *acts = next(&args), *srcs = next(&args), *dsts = next(&args);
    if (!dsts)
        return -EINVAL;
    int dir = !strcmp(dirs, "in") ? XFRM_POLICY_IN : !strcmp(dirs, "out") ? XFRM_POLICY_OUT
                                                   : !strcmp(dirs, "fwd") ? XFRM_POLICY_FWD : -1;
    int action = !strcmp(acts, "allow") ? XFRM_POLICY_ALLOW : !strcmp(acts, "block") ? XFRM_POLICY_BLOCK : -1;
    if (dir < 0 || action < 0)
        return -EINVAL;
    xfrm_policy *p = xfrm_policy_alloc(net, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    u16 fs, fd;
    int err = -EINVAL;
    if (!parse_prefix(srcs, &p->selector.saddr, &p->selector.prefixlen_s, &fs) ||
        !parse_prefix(dsts, &p->selector.daddr, &p->selector.prefixlen_d, &fd) || fs != fd)
        goto bad;
    p->family = fd;
    p->selector.family = fd;
    p->action = (u8)action;
    p->type = XFRM_POLICY_TYPE_MAIN;
    p->lft.soft_byte_limit = p->lft.hard_byte_limit = XFRM_INF;
    p->lft.soft_packet_limit = p->lft.hard_packet_limit = XFRM_INF;
    for (char *t; (t = next(&args));) {
        u32 v;
        if (opt_num(t, "prio", &v)) {
            p->priority = v;
        } else if (opt_num(t, "proto", &v) && v < 256) {
            p->selector.proto = (u8)v;
        } else if (!strncmp(t, "tmpl=", 5) && p->xfrm_nr < XFRM_MAX_DEPTH - 1) {
            if (!parse_tmpl(t + 5, &p->xfrm_vec[p->xfrm_nr]))
                goto bad;
            p->xfrm_nr++;
        } else {
            goto bad;
        }
    }
    err = xfrm_policy_insert(dir, p, 0);
    if (!err)
        return 0;
bad:
    p->walk.dead = 1;
    xfrm_pol_put(p);
    return err;
}

int cmd_eth(net_namespace *net, char *args)
{
    char *name = next(&args);
    if (!name || strncmp(name, "ktnet", 5))
        return -EINVAL;
    net_device *dev = dev_get_by_name(net, name);
    if (!dev)
        return -ENODEV;
    int err = 0;
    rtnl_lock();
    if (dev->flags & IFF_UP)
        err = -EBUSY;
    else
        dev->header_ops = &eth_header_ops;
    rtnl_unlock();
    dev_put(dev);
    return err;
}

int run(char *line)
{
    net_namespace *net = current_net();
    char *cmd = next(&line);
    if (!cmd)
        return -EINVAL;
    if (!strcmp(cmd, "state"))
        return cmd_state(net, line);
    if (!strcmp(cmd, "delstate"))
        return cmd_delstate(net, line);
    if (!strcmp(cmd, "policy"))
        return cmd_policy(net, line);
    if (!strcmp(cmd, "flush")) {
        (void)xfrm_state_flush(net, 0, false, true);
        (void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
        return 0;
    }
    if (!strcmp(cmd, "eth"))
        return cmd_eth(net, line);
    if (!strcmp(cmd, "watch"))
        return nf_register_net_hooks(net, watch_records, 2);
    if (!strcmp(cmd, "clear")) {
        lock();
        memset(&rec, 0, sizeof(rec));
        unlock();
        __atomic_store_n(&rejects, 0, __ATOMIC_RELAXED);
        return 0;
    }
    return -EINVAL;
}

// ---------------------------------------------------------------------------
// The file.

struct text {
    char *buf;
    size_t len, size;
};

__attribute__((format(printf, 2, 3))) void put(text *t, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    t->len += (size_t)vscnprintf(t->buf + t->len, t->size - t->len, fmt, ap);
    va_end(ap);
}

void put_addr(text *t, const xfrm_address *a, u16 family)
{
    if (family == 2) {
        put(t, "%u.%u.%u.%u", a->bytes[0], a->bytes[1], a->bytes[2], a->bytes[3]);
        return;
    }
    for (int i = 0; i < 8; i++)
        put(t, i ? ":%x" : "%x", (unsigned int)(a->bytes[2 * i] << 8 | a->bytes[2 * i + 1]));
}

int show_state(xfrm_state *x, int, void *data)
{
    text *t = static_cast<text *>(data);
    put(t, "state spi=%08x dst=", be32_to_cpu(x->id.spi));
    put_addr(t, &x->id.daddr, x->props.family);
    put(t, " mode=%u state=%u oseq=%u seq=%u bitmap=%08x replay_window=%u replay=%u integrity=%u packets=%llu "
           "bytes=%llu\n",
        x->props.mode, x->km.state, x->replay.oseq, x->replay.seq, x->replay.bitmap, x->stats.replay_window,
        x->stats.replay, x->stats.integrity_failed, (unsigned long long)x->curlft.packets,
        (unsigned long long)x->curlft.bytes);
    return 0;
}

ssize_t ctl_read(file *, char *ubuf, size_t count, loff_t *pos)
{
    text t = {static_cast<char *>(kmalloc(4096, GFP_KERNEL)), 0, 4096};
    if (!t.buf)
        return -ENOMEM;
    lock();
    const records r = rec;
    unlock();
    put(&t, "acquires %u\n", r.acquires);
    for (unsigned int i = r.acquires > ring ? r.acquires - ring : 0; i < r.acquires; i++) {
        const acquire_rec &a = r.acq[i % ring];
        put(&t, "acquire seq=%u proto=%u mode=%u reqid=%u dst=", a.seq, a.proto, a.mode, a.reqid);
        put_addr(&t, &a.daddr, a.family);
        put(&t, " src=");
        put_addr(&t, &a.saddr, a.family);
        put(&t, "\n");
    }
    put(&t, "events %u\n", r.events);
    for (unsigned int i = r.events > ring * 2 ? r.events - ring * 2 : 0; i < r.events; i++) {
        const event_rec &e = r.ev[i % (ring * 2)];
        put(&t, "event %u data=%u spi=%08x\n", e.event, e.data, be32_to_cpu(e.spi));
    }
    put(&t, "rejects %d\ncompiled %u\nrx %u len=%d verified=%d spi=", __atomic_load_n(&rejects, __ATOMIC_RELAXED),
        r.compiled, r.rx, r.last_rx.len, r.last_rx.verified);
    for (int i = 0; i < r.last_rx.len && i < XFRM_MAX_DEPTH; i++)
        put(&t, i ? ",%08x" : "%08x", be32_to_cpu(r.last_rx.spi[i]));
    put(&t, "\n");
    xfrm_state_walker w;
    xfrm_state_walk_init(&w, 0, nullptr);
    (void)xfrm_state_walk(current_net(), &w, show_state, &t);
    xfrm_state_walk_done(&w, current_net());
    const ssize_t n = simple_read_from_buffer(ubuf, count, pos, t.buf, t.len);
    kfree(t.buf);
    return n;
}

ssize_t ctl_write(file *, const char *ubuf, size_t count, loff_t *)
{
    if (!count || count > 1024)
        return -EINVAL;
    char *line = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
    if (!line)
        return -ENOMEM;
    if (_copy_from_user(line, ubuf, count)) {
        kfree(line);
        return -EFAULT;
    }
    line[count] = 0;
    const int err = run(line);
    kfree(line);
    return err ? err : (ssize_t)count;
}

constinit const proc_ops ctl_ops = {.read = ctl_read, .write = ctl_write};

int __init ktkm_init()
{
    if (xfrm_register_km(&ktkm_km) || !proc_create("ktxfrm", 0600, nullptr, &ctl_ops))
        pr_err("ktkm: the key manager did not start\n");
    return 0;
}
late_startup_call(ktkm_init);

} // namespace

int add_type(const char *name, const xfrm_type *type)
{
    for (named_type &n : types) {
        if (n.name && !strcmp(n.name, name))
            return -EEXIST;
        if (!n.name) {
            n = {name, type};
            return 0;
        }
    }
    return -ENOSPC;
}

const xfrm_type *find_type(const char *name)
{
    for (const named_type &n : types)
        if (n.name && !strcmp(n.name, name))
            return n.type;
    return nullptr;
}

} // namespace ktkm
