// The "udp" iterator target: every UDP socket of the reader's network name
// space, bucket by bucket, handed to the link's program with its owner and
// bucket.
#include <net/udp.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/bpf_iter.h>
#include <morvu/bpf_verifier.h>
#include <morvu/cred.h>
#include <morvu/fs.h>
#include <morvu/nsproxy.h>
#include <morvu/printk.h>
#include <morvu/sched.h>

namespace {

struct udp_iter_priv {
    net_namespace *net;
    int bucket;
};

struct udp_iter_ctx {
    bpf_iter_slot meta;
    bpf_iter_slot udp_sk;
    u32 uid;
    s32 bucket;
};

int udp_iter_init(void *priv_data, bpf_iter_aux *)
{
    auto *priv = static_cast<udp_iter_priv *>(priv_data);
    priv->net = get_net(get_current()->ns_proxy->net_ns);
    priv->bucket = -1;
    return 0;
}

void udp_iter_fini(void *priv_data) { put_net(static_cast<udp_iter_priv *>(priv_data)->net); }

// The first socket of the name space from bucket start on; its bucket's
// lock stays held while the socket is out.
sock *udp_iter_first(udp_iter_priv *priv, int start)
{
    for (priv->bucket = start; priv->bucket <= (int)udp_table.mask; priv->bucket++) {
        udp_hash_slot *hslot = &udp_table.hash[priv->bucket];
        if (hlist_empty(&hslot->head))
            continue;
        udp_slot_lock(hslot);
        for (hlist_node *n = hslot->head.first; n; n = n->next) {
            sock *sk = hlist_entry(n, sock, sk_node);
            if (sock_net(sk) == priv->net)
                return sk;
        }
        udp_slot_unlock(hslot);
    }
    return nullptr;
}

sock *udp_iter_after(udp_iter_priv *priv, sock *sk)
{
    for (hlist_node *n = sk->sk_node.next; n; n = n->next) {
        sock *s = hlist_entry(n, sock, sk_node);
        if (sock_net(s) == priv->net)
            return s;
    }
    udp_slot_unlock(&udp_table.hash[priv->bucket]);
    return udp_iter_first(priv, priv->bucket + 1);
}

// Positions count the sockets already consumed, plus one.
void *udp_iter_start(seq_file *seq, loff_t *pos)
{
    auto *priv = static_cast<udp_iter_priv *>(seq->private_data);
    sock *sk = udp_iter_first(priv, 0);
    for (loff_t n = *pos ? *pos - 1 : 0; sk && n; n--)
        sk = udp_iter_after(priv, sk);
    if (sk && !*pos)
        ++*pos;
    return sk;
}

void *udp_iter_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return udp_iter_after(static_cast<udp_iter_priv *>(seq->private_data), static_cast<sock *>(v));
}

int udp_iter_run(seq_file *seq, sock *sk, bool in_stop)
{
    auto *priv = static_cast<udp_iter_priv *>(seq->private_data);
    bpf_iter_meta_rec meta = {};
    meta.seq = seq;
    bpf_prog *prog = bpf_iter_current_prog(&meta, in_stop);
    if (!prog)
        return 0;
    udp_iter_ctx ctx = {};
    ctx.meta.ptr = &meta;
    ctx.udp_sk.ptr = sk;
    if (sk) {
        const user_namespace *ns = seq->file && seq->file->f_creds ? seq->file->f_creds->user_ns : &init_user_ns;
        ctx.uid = from_kuid_munged(ns, sock_i_uid(sk));
    }
    ctx.bucket = priv->bucket;
    return bpf_iter_prog_run(prog, &ctx);
}

int udp_iter_show(seq_file *seq, void *v) { return udp_iter_run(seq, static_cast<sock *>(v), false); }

void udp_iter_stop(seq_file *seq, void *v)
{
    auto *priv = static_cast<udp_iter_priv *>(seq->private_data);
    if (v)
        udp_slot_unlock(&udp_table.hash[priv->bucket]);
    else
        (void)udp_iter_run(seq, nullptr, true);
}

constexpr seq_ops udp_iter_seq_ops = {udp_iter_start, udp_iter_stop, udp_iter_next, udp_iter_show};
constexpr bpf_iter_seq_desc udp_iter_desc = {&udp_iter_seq_ops, udp_iter_init, udp_iter_fini,
                                             sizeof(udp_iter_priv)};

constinit bpf_iter_target_reg udp_reg_info = {
    .target_name = "udp",
    .link_attach_hook = nullptr,
    .link_detach_hook = nullptr,
    .fdinfo_hook = nullptr,
    .link_info_hook = nullptr,
    .ctx_arg_cnt = 1,
    .ctx_arg_desc = {{8, RT_BTF_ID_OR_NULL, 0}, {}},
    .seq_desc = &udp_iter_desc,
};

} // namespace

void udp_bpf_iter_register()
{
    if (bpf_iter_target_register(&udp_reg_info))
        pr_warn("UDP: Warning: could not register bpf iterator udp\n");
}
