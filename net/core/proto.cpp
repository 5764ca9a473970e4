// The protocol registry: caches and in-use indexes of the registered
// protocols, the per-namespace sock counts and the /proc/net/protocols
// listing.
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <morvu/slab.h>
#include <morvu/mutex.h>
#include <morvu/bitops.h>
#include <morvu/bitmap.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/module.h>
#include <morvu/panic.h>
#include <morvu/errno.h>

static LIST_HEAD(proto_list);
static DEFINE_MUTEX(proto_list_mutex);
static unsigned long proto_inuse_idx[PROTO_INUSE_NR / BITS_PER_LONG];

// ---------------------------------------------------------------------------
// Per-namespace counts

struct prot_inuse {
    int *val; // one per protocol index
    int *all; // socks holding a namespace reference
};
static unsigned int prot_inuse_id;

static prot_inuse *net_inuse(const net_namespace *net)
{
    return static_cast<prot_inuse *>(net_generic(net, prot_inuse_id));
}

void sock_prot_inuse_add(const net_namespace *net, const proto *prot, int val)
{
    net_inuse(net)->val[prot->inuse_idx] += val;
}

int sock_prot_inuse_get(const net_namespace *net, const proto *prot)
{
    int res = net_inuse(net)->val[prot->inuse_idx];
    return res >= 0 ? res : 0;
}

// Socks made before the counters are registered (none in normal start-up)
// are not counted.
void sock_inuse_add(const net_namespace *net, int val)
{
    if (prot_inuse_id)
        *net_inuse(net)->all += val;
}

int sock_inuse_get(const net_namespace *net) { return *net_inuse(net)->all; }

void sockstat_sockets_show(seq_file *seq)
{
    const net_namespace *net = static_cast<net_seq_private_area *>(seq->private_data)->net;
    seq_printf(seq, "sockets: used %d\n", sock_inuse_get(net));
}

static int sock_inuse_net_init(net_namespace *net)
{
    prot_inuse *p = net_inuse(net);
    p->val = static_cast<int *>(kzalloc(PROTO_INUSE_NR * sizeof(int), GFP_KERNEL));
    if (!p->val)
        return -ENOMEM;
    p->all = static_cast<int *>(kzalloc(sizeof(int), GFP_KERNEL));
    if (!p->all) {
        kfree(p->val);
        p->val = nullptr;
        return -ENOMEM;
    }
    return 0;
}

static void sock_inuse_net_exit(net_namespace *net)
{
    prot_inuse *p = net_inuse(net);
    kfree(p->val);
    kfree(p->all);
    p->val = p->all = nullptr;
}

static pernet_ops sock_inuse_ops = [] {
    pernet_ops ops;
    ops.init = sock_inuse_net_init;
    ops.exit = sock_inuse_net_exit;
    ops.id = &prot_inuse_id;
    ops.size = sizeof(prot_inuse);
    return ops;
}();

void sock_inuse_layer_init()
{
    if (register_pernet_subsys(&sock_inuse_ops))
        panic("Cannot initialize net inuse counters");
}

// ---------------------------------------------------------------------------
// Registration

static unsigned int assign_proto_idx(proto *prot)
{
    prot->inuse_idx = (unsigned int)find_next_zero_bit(proto_inuse_idx, PROTO_INUSE_NR, 0);
    if (prot->inuse_idx >= PROTO_INUSE_NR - 1) {
        prot->inuse_idx = PROTO_INUSE_NR - 1;
        pr_err("sock: PROTO_INUSE_NR exhausted\n");
        return 0;
    }
    __set_bit(prot->inuse_idx, proto_inuse_idx);
    return 1;
}

static void release_proto_idx(proto *prot)
{
    if (prot->inuse_idx != PROTO_INUSE_NR - 1)
        __clear_bit(prot->inuse_idx, proto_inuse_idx);
}

static void tw_prot_cleanup(timewait_record_ops *twsk_prot)
{
    if (!twsk_prot)
        return;
    kfree(twsk_prot->twsk_slab_name);
    twsk_prot->twsk_slab_name = nullptr;
    kmem_cache_destroy(twsk_prot->twsk_slab);
    twsk_prot->twsk_slab = nullptr;
}

static void req_prot_cleanup(request_sock_ops *rsk_prot)
{
    if (!rsk_prot)
        return;
    kfree(rsk_prot->slab_name);
    rsk_prot->slab_name = nullptr;
    kmem_cache_destroy(rsk_prot->slab);
    rsk_prot->slab = nullptr;
}

static int req_prot_init(proto *prot)
{
    request_sock_ops *rsk_prot = prot->rsk_prot;
    if (!rsk_prot)
        return 0;
    rsk_prot->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
    if (!rsk_prot->slab_name)
        return -ENOMEM;
    rsk_prot->slab =
        kmem_cache_create(rsk_prot->slab_name, rsk_prot->obj_size, 0, prot->slab_flags | SLAB_ACCOUNT, nullptr);
    if (!rsk_prot->slab) {
        pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
        return -ENOMEM;
    }
    return 0;
}

int proto_register(proto *prot, int alloc_slab)
{
    int ret = -ENOBUFS;
    if (alloc_slab) {
        prot->slab = kmem_cache_create_usercopy(prot->name, prot->obj_size, 0,
                                                prot->slab_flags | SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT,
                                                prot->useroffset, prot->usersize, nullptr);
        if (!prot->slab) {
            pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
            goto out;
        }
        if (req_prot_init(prot))
            goto out_free_request_sock_slab;
        if (prot->twsk_prot) {
            timewait_record_ops *tw = prot->twsk_prot;
            tw->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
            if (!tw->twsk_slab_name)
                goto out_free_request_sock_slab;
            tw->twsk_slab =
                kmem_cache_create(tw->twsk_slab_name, tw->twsk_obj_size, 0, prot->slab_flags | SLAB_ACCOUNT, nullptr);
            if (!tw->twsk_slab)
                goto out_free_timewait_sock_slab;
        }
    }

    mutex_lock(&proto_list_mutex);
    if (!assign_proto_idx(prot)) {
        mutex_unlock(&proto_list_mutex);
        ret = -ENOSPC;
        goto out_free_timewait_sock_slab;
    }
    list_add(&prot->node, &proto_list);
    mutex_unlock(&proto_list_mutex);
    return 0;

out_free_timewait_sock_slab:
    if (alloc_slab)
        tw_prot_cleanup(prot->twsk_prot);
out_free_request_sock_slab:
    if (alloc_slab) {
        req_prot_cleanup(prot->rsk_prot);
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
    }
out:
    return ret;
}

void proto_unregister(proto *prot)
{
    mutex_lock(&proto_list_mutex);
    release_proto_idx(prot);
    list_del(&prot->node);
    mutex_unlock(&proto_list_mutex);

    kmem_cache_destroy(prot->slab);
    prot->slab = nullptr;
    req_prot_cleanup(prot->rsk_prot);
    tw_prot_cleanup(prot->twsk_prot);
}

proto *proto_find_by_name(const char *name)
{
    proto *found = nullptr;
    mutex_lock(&proto_list_mutex);
    for (list_head *n = proto_list.next; n != &proto_list; n = n->next) {
        proto *p = container_of(n, proto, node);
        if (!strcmp(p->name, name)) {
            found = p;
            break;
        }
    }
    mutex_unlock(&proto_list_mutex);
    return found;
}

// ---------------------------------------------------------------------------
// /proc/net/protocols

static void *proto_seq_start(seq_file *, loff_t *pos)
{
    mutex_lock(&proto_list_mutex);
    return seq_list_start_head(&proto_list, *pos);
}

static void *proto_seq_next(seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &proto_list, pos); }

static void proto_seq_stop(seq_file *, void *) { mutex_unlock(&proto_list_mutex); }

static char proto_method_implemented(const void *method) { return method ? 'y' : 'n'; }

static long sock_prot_memory_allocated(const proto *proto)
{
    return proto->memory_allocated ? atomic_read(proto->memory_allocated) : -1L;
}

static const char *sock_prot_memory_pressure(const proto *proto)
{
    return proto->memory_pressure ? (*proto->memory_pressure ? "yes" : "no") : "NI";
}

static void proto_seq_printf(seq_file *seq, const proto *p)
{
    const net_namespace *net = static_cast<net_seq_private_area *>(seq->private_data)->net;
    seq_printf(seq,
               "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s "
               "%2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c\n",
               p->name, p->obj_size, sock_prot_inuse_get(net, p), sock_prot_memory_allocated(p),
               sock_prot_memory_pressure(p), (unsigned int)p->max_header, p->slab ? "yes" : "no",
               p->owner ? p->owner->name : "kernel", proto_method_implemented((const void *)p->close),
               proto_method_implemented((const void *)p->connect), proto_method_implemented((const void *)p->disconnect),
               proto_method_implemented((const void *)p->accept), proto_method_implemented((const void *)p->ioctl),
               proto_method_implemented((const void *)p->init), proto_method_implemented((const void *)p->destroy),
               proto_method_implemented((const void *)p->shutdown),
               proto_method_implemented((const void *)p->setsockopt),
               proto_method_implemented((const void *)p->getsockopt),
               proto_method_implemented((const void *)p->sendmsg), proto_method_implemented((const void *)p->recvmsg),
               proto_method_implemented((const void *)p->sendpage), proto_method_implemented((const void *)p->bind),
               proto_method_implemented((const void *)p->backlog_rcv), proto_method_implemented((const void *)p->hash),
               proto_method_implemented((const void *)p->unhash), proto_method_implemented((const void *)p->get_port),
               proto_method_implemented((const void *)p->enter_memory_pressure));
}

static int proto_seq_show(seq_file *seq, void *v)
{
    if (v == &proto_list)
        seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
                   "press", "maxhdr", "slab", "module", "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
    else
        proto_seq_printf(seq, container_of(static_cast<list_head *>(v), proto, node));
    return 0;
}

const seq_operations proto_seq_ops = {
    .start = proto_seq_start,
    .stop = proto_seq_stop,
    .next = proto_seq_next,
    .show = proto_seq_show,
};
