// The "udp" iterator over bound sockets: each socket of the reader's name
// space once, with its bucket and owner, two sockets sharing a bucket, a
// reader taking a few bytes at a time, a socket in another name space left
// out, a closed socket gone from the next walk, and one final call.
#include <morvu/ktest.h>
#include <morvu/bpf_iter.h>
#include <morvu/bpf_prog.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/hardirq.h>
#include <morvu/nsproxy.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <net/net_namespace.h>
#include <net/socket.h>
#include <net/sock.h>
#include <net/udp.h>
#include <uapi/in.h>
#include "ktest_assert.h"
#include "ktest_ipv4.h"
#include "ktest_mmu.h"

namespace {

using ktest::ip4;

// The context an iterator program over "udp" is given.
struct udp_iter_view {
    bpf_iter_slot meta;
    bpf_iter_slot udp_sk;
    u32 uid;
    s32 bucket;
};

// The sockets this test bound; the walk prints only these.
constexpr int OWN = 4;
sock *own[OWN];
int null_calls;

u32 print_own_sockets(const void *ctx, const bpf_insn *)
{
    const auto *c = static_cast<const udp_iter_view *>(ctx);
    auto *sk = static_cast<sock *>(c->udp_sk.ptr);
    if (!sk) {
        null_calls++;
        return 0;
    }
    auto *meta = static_cast<bpf_iter_meta_rec *>(c->meta.ptr);
    for (sock *s : own)
        if (s && s == sk)
            seq_printf(meta->seq, "%u %d %u\n", sk->skc_num, c->bucket, c->uid);
    return 0;
}

bpf_prog *udp_iter_prog()
{
    bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(2), 0);
    if (!fp)
        return nullptr;
    fp->len = 2;
    fp->insnsi[0] = bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
    fp->insnsi[1] = bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    fp->prog_type = 26;
    fp->expected_attach = 28;
    fp->aux->attach_btf_id = 70201;
    fp->aux->attach_fn_name = "bpf_iter_udp";
    atomic64_set(&fp->aux->refcnt, 1);
    // A verified program stands here as its run entry: none can be loaded
    // from user space.
    fp->run_entry = print_own_sockets;
    if (!bpf_iter_prog_target_check(fp)) {
        bpf_prog_put(fp);
        return nullptr;
    }
    return fp;
}

int open_instance(int link_fd)
{
    bpf_attach_link *l = bpf_link_from_handle(link_fd);
    if (IS_ERR(l))
        return (int)PTR_ERR(l);
    const int fd = bpf_iter_new_fd(l);
    bpf_link_drop(l);
    return fd;
}

ssize_t read_all(int fd, ktest_user_page &u, size_t chunk, char *out, size_t room)
{
    file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    size_t got = 0;
    ssize_t n;
    loff_t pos = 0;
    while ((n = f->f_ops->read(f, u.user(0), chunk, &pos)) > 0) {
        if ((size_t)n > chunk || got + (size_t)n >= room) {
            n = -EOVERFLOW;
            break;
        }
        memcpy(out + got, u.kernel(0), (size_t)n);
        got += (size_t)n;
    }
    out[got] = 0;
    fput(f);
    return n < 0 ? n : (ssize_t)got;
}

socket *bound(net_namespace *net, u16 port)
{
    socket *so = nullptr;
    if (sock_create_kern(net, AF_INET, DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, &so))
        return nullptr;
    sockaddr_in a = {AF_INET, cpu_to_be16(port), {0}, {}};
    if (kernel_bind(so, &a, sizeof a)) {
        sock_release(so);
        return nullptr;
    }
    return so;
}

int bucket_of(u16 port) { return (int)(udp_hashslot(&udp_table, &init_net, port) - udp_table.hash); }

// The lines the walk must give for own[0..n), in table order: bucket by
// bucket, newest first within one.
void expected_text(char *out, size_t room)
{
    size_t len = 0;
    out[0] = 0;
    for (int b = 0; b <= (int)udp_table.mask; b++) {
        udp_hash_slot *hs = &udp_table.hash[b];
        for (hlist_node *n = hs->head.first; n; n = n->next) {
            sock *sk = hlist_entry(n, sock, sk_node);
            for (sock *s : own)
                if (s && s == sk)
                    len += (size_t)snprintf(out + len, room - len, "%u %d %u\n", sk->skc_num, b,
                                            from_kuid_munged(&init_user_ns, sock_i_uid(sk)));
        }
    }
}

} // namespace

KTEST(udp, the_udp_iterator_walks_the_bound_sockets_of_the_readers_name_space)
{
    ktest_user_page u;
    // 7401 and 7401 + buckets share a bucket; 7402 has its own.
    const u16 ports[OWN] = {7401, (u16)(7401 + udp_table.mask + 1), 7402, 7403};
    socket *so[OWN] = {};
    for (int i = 0; i < OWN; i++) {
        so[i] = bound(&init_net, ports[i]);
        KT_ASSERT(so[i]);
        own[i] = so[i]->sk;
    }
    KT_EXPECT_EQ(bucket_of(ports[0]), bucket_of(ports[1]));
    // One socket with a file owned by uid 1000, so the owner column shows.
    file *f = sock_alloc_file(so[3], 0, nullptr);
    KT_ASSERT(!IS_ERR(f));
    file_inode(f)->i_uid = make_kuid(&init_user_ns, 1000);

    // The same port in another name space is not part of this walk.
    net_namespace *other = net_namespace_copy(CLONE_NEWNET, &init_user_ns, &init_net);
    KT_ASSERT(!IS_ERR(other));
    socket *foreign = bound(other, ports[0]);
    KT_EXPECT(foreign);

    bpf_prog *p = udp_iter_prog();
    KT_ASSERT(p);
    bpf_cmd_attr a = {};
    const int lfd = bpf_iter_link_attach(&a, p);
    KT_ASSERT(lfd >= 0);

    static char want[256], got[512], line[32];
    expected_text(want, sizeof want);
    for (int i = 0; i < OWN; i++) {
        snprintf(line, sizeof line, "%u %d %u\n", ports[i], bucket_of(ports[i]), i == 3 ? 1000u : 0u);
        KT_EXPECT(strstr(want, line));
    }
    // Whole, then three bytes a read: each socket once, the final call
    // once, and every bucket lock given back between reads.
    const size_t chunks[] = {4096, 3};
    const unsigned long bh = preempt_count() & SOFTIRQ_MASK;
    for (size_t chunk : chunks) {
        null_calls = 0;
        const int ifd = open_instance(lfd);
        KT_ASSERT(ifd >= 0);
        KT_EXPECT_EQ(read_all(ifd, u, chunk, got, sizeof got), (ssize_t)strlen(want));
        KT_EXPECT_STREQ(got, want);
        KT_EXPECT_EQ(null_calls, 1);
        KT_EXPECT_EQ((unsigned long)(preempt_count() & SOFTIRQ_MASK), bh);
        KT_EXPECT_EQ(close_fd((unsigned)ifd), 0);
    }

    // A closed socket is gone from the next walk.
    sock_release(so[1]);
    so[1] = nullptr;
    own[1] = nullptr;
    expected_text(want, sizeof want);
    snprintf(line, sizeof line, "%u ", ports[1]);
    KT_EXPECT(!strstr(want, line));
    const int ifd = open_instance(lfd);
    KT_ASSERT(ifd >= 0);
    KT_EXPECT_EQ(read_all(ifd, u, 5, got, sizeof got), (ssize_t)strlen(want));
    KT_EXPECT_STREQ(got, want);
    KT_EXPECT_EQ(close_fd((unsigned)ifd), 0);

    KT_EXPECT_EQ(close_fd((unsigned)lfd), 0);
    flush_delayed_fput();
    if (foreign)
        sock_release(foreign);
    put_net(other);
    fput(f); // releases so[3]
    so[3] = nullptr;
    for (socket *s : so)
        if (s)
            sock_release(s);
    for (sock *&s : own)
        s = nullptr;
    flush_delayed_fput();
}
