// Local sockets on the running kernel: how a stream writer cuts a large
// send into buffers, how a datagram's bytes split between the linear part
// and pages, and what passed descriptors hold while in flight.
#include <morvu/ktest.h>
#include "ktest_files.h"
#include <morvu/err.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/fs.h>
#include <net/scm.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <net/socket.h>
#include <morvu/page_alloc.h>
#include <morvu/mm.h>
#include <morvu/string.h>

namespace {

bool kernel_pair(int type, socket **a, socket **b)
{
    if (sock_create_kern(&init_net, AF_UNIX, type, 0, a))
        return false;
    if (sock_create_kern(&init_net, AF_UNIX, type, 0, b)) {
        sock_release(*a);
        return false;
    }
    return (*a)->ops->socketpair(*a, *b) == 0;
}

// size bytes from one 4000-byte buffer repeated.
int send_repeated(socket *so, void *buf, size_t size)
{
    static kvec vec[32];
    size_t n = 0, left = size;
    for (; left && n < 32; n++) {
        vec[n] = {buf, left < 4000 ? left : 4000};
        left -= vec[n].len;
    }
    msg_header m{};
    return kernel_sendmsg(so, &m, vec, n, size);
}

} // namespace

KTEST(unix_socket, a_large_stream_send_is_cut_at_36608_with_a_3840_byte_linear_part)
{
    socket *a, *b;
    void *buf = kzalloc(4000, GFP_KERNEL);
    KT_EXPECT(buf != nullptr);
    if (!kernel_pair(SOCK_STREAM, &a, &b) || !buf) {
        KT_EXPECT(false);
        return;
    }
    a->sk->sk_sndbuf = 1 << 20;
    KT_EXPECT_EQ(send_repeated(a, buf, 100000), 100000);
    const u32 want[] = {36608, 36608, 26784};
    const u32 linear[] = {3840, 3840, 26784 - 24576};
    skb_queue *q = &b->sk->sk_receive_queue;
    KT_EXPECT_EQ(skb_queue_len(q), 3u);
    skbuff *skb = skb_peek(q);
    for (int i = 0; i < 3 && skb; i++, skb = skb->next) {
        KT_EXPECT_EQ(skb->len, want[i]);
        KT_EXPECT_EQ(skb_headlen(skb), linear[i]);
    }
    // A send buffer of 16384 cuts at half of it less 64.
    skb_queue_purge(q);
    a->sk->sk_sndbuf = 16384;
    KT_EXPECT_EQ(send_repeated(a, buf, 10000), 10000);
    KT_EXPECT_EQ(skb_queue_len(q), 2u);
    KT_EXPECT_EQ(skb_peek(q)->len, 8128u);
    KT_EXPECT_EQ(skb_peek_tail(q)->len, 10000u - 8128u);
    sock_release(a);
    sock_release(b);
    kfree(buf);
}

KTEST(unix_socket, a_datagram_keeps_16128_bytes_linear_and_the_rest_in_pages)
{
    socket *a, *b;
    void *buf = kzalloc(4000, GFP_KERNEL);
    KT_EXPECT(buf != nullptr);
    if (!kernel_pair(SOCK_DGRAM, &a, &b) || !buf) {
        KT_EXPECT(false);
        return;
    }
    a->sk->sk_sndbuf = 1 << 20;
    struct row {
        size_t len;
        u32 linear;
    } rows[] = {{16128, 16128}, {16129, 16129 - 4096}, {100000, 100000 - 69632}};
    for (const row &r : rows) {
        KT_EXPECT_EQ(send_repeated(a, buf, r.len), (int)r.len);
        skbuff *skb = skb_peek_tail(&b->sk->sk_receive_queue);
        KT_EXPECT(skb != nullptr);
        if (!skb)
            break;
        KT_EXPECT_EQ(skb->len, (u32)r.len);
        KT_EXPECT_EQ(skb_headlen(skb), r.linear);
    }
    sock_release(a);
    sock_release(b);
    kfree(buf);
}

KTEST(unix_socket, page_sends_append_to_the_last_buffer_of_the_same_sender)
{
    socket *a, *b;
    struct page *p = alloc_page(GFP_KERNEL), *q = alloc_page(GFP_KERNEL);
    KT_EXPECT(p && q);
    if (!p || !q || !kernel_pair(SOCK_STREAM, &a, &b)) {
        KT_EXPECT(false);
        return;
    }
    memset(page_address(p), 'p', PAGE_SIZE);
    memset(page_address(q), 'q', PAGE_SIZE);
    KT_EXPECT_EQ(kernel_sendpage(a, p, 0, 100, 0), 100);
    KT_EXPECT_EQ(kernel_sendpage(a, p, 100, 50, 0), 50);
    KT_EXPECT_EQ(kernel_sendpage(a, q, 8, 10, 0), 10);
    skb_queue *queue = &b->sk->sk_receive_queue;
    KT_EXPECT_EQ(skb_queue_len(queue), 1u);
    if (skbuff *skb = skb_peek(queue)) {
        KT_EXPECT_EQ(skb->len, 160u);
        KT_EXPECT_EQ(skb_sinfo(skb)->nr_frags, 2u);
        KT_EXPECT_EQ(skb_sinfo(skb)->frags[0].size, 150u);
    }
    // Data sent normally makes a buffer of its own; a page send after it
    // appends there.
    static char text[] = "hello";
    kvec v = {text, 5};
    msg_header m{};
    KT_EXPECT_EQ(kernel_sendmsg(a, &m, &v, 1, 5), 5);
    KT_EXPECT_EQ(kernel_sendpage(a, q, 0, 4, 0), 4);
    KT_EXPECT_EQ(skb_queue_len(queue), 2u);
    static char in[200];
    kvec r = {in, sizeof in};
    msg_header rm{};
    KT_EXPECT_EQ(kernel_recvmsg(b, &rm, &r, 1, sizeof in, 0), 169);
    KT_EXPECT(in[0] == 'p' && in[149] == 'p' && in[150] == 'q' && in[159] == 'q');
    KT_EXPECT(!memcmp(in + 160, "hello", 5) && in[165] == 'q');
    sock_release(a);
    sock_release(b);
    __free_page(p);
    __free_page(q);
}

namespace {

// A control buffer of SCM_RIGHTS messages, each of its count copies of fd.
struct rights_buffer {
    alignas(4) unsigned char buf[2 * CMSG_HDR_LEN + 4 * 260];
    size_t len = 0;
    void add(int fd, int count)
    {
        cmsg_header h = {(u32)(CMSG_HDR_LEN + 4 * count), SOL_SOCKET_LEVEL, SCM_RIGHTS};
        memcpy(buf + len, &h, sizeof h);
        for (int i = 0; i < count; i++) {
            const s32 nr = fd;
            memcpy(buf + len + CMSG_HDR_LEN + 4 * i, &nr, 4);
        }
        len += cmsg_space(4 * (size_t)count);
    }
};

int send_rights(socket *so, rights_buffer *r)
{
    static char byte = 'x';
    kvec v = {&byte, 1};
    msg_header m{};
    m.msg_control = r->buf;
    m.msg_controllen = r->len;
    return kernel_sendmsg(so, &m, &v, 1, 1);
}

} // namespace

// The queued message holds one reference per passed copy and counts the
// passed socket in flight; receipt without room for the rights and a purge
// of the queue each give every reference back. Two messages of rights in
// one send make one list of up to 253.
KTEST(unix_socket, passed_descriptors_hold_one_reference_each_while_in_flight)
{
    ktest::own_table o;
    socket *a, *b, *x;
    if (!o.t || !kernel_pair(SOCK_STREAM, &a, &b)) {
        KT_EXPECT(false);
        return;
    }
    KT_EXPECT_EQ(sock_create_kern(&init_net, AF_UNIX, SOCK_STREAM, 0, &x), 0);
    file *f = sock_alloc_file(x, 0, nullptr);
    KT_EXPECT(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    const int fd = get_unused_fd_flags(0);
    fd_install((unsigned)fd, f);
    unix_sock *ux = unix_sk(x->sk);
    const unsigned int inflight0 = unix_tot_inflight;

    rights_buffer r;
    r.add(fd, 1);
    r.add(fd, 2);
    KT_EXPECT_EQ(send_rights(a, &r), 1);
    skb_queue *q = &b->sk->sk_receive_queue;
    skbuff *skb = skb_peek(q);
    KT_EXPECT(skb != nullptr);
    if (skb) {
        const scm_file_list *fp = unix_cb(skb)->fp;
        KT_EXPECT(fp != nullptr);
        if (fp) {
            KT_EXPECT_EQ((int)fp->count, 3);
            KT_EXPECT(fp->fp[0] == f && fp->fp[1] == f && fp->fp[2] == f);
        }
    }
    KT_EXPECT_EQ(atomic_read(&f->f_refcnt), 4);
    KT_EXPECT_EQ(ux->inflight, 3);
    KT_EXPECT_EQ(unix_tot_inflight, inflight0 + 3);

    // No control buffer at the receiver: the rights are dropped.
    char in[4];
    kvec v = {in, sizeof in};
    msg_header m{};
    KT_EXPECT_EQ(kernel_recvmsg(b, &m, &v, 1, sizeof in, 0), 1);
    KT_EXPECT(m.msg_flags & MSG_CTRUNC_FLAG);
    KT_EXPECT_EQ(atomic_read(&f->f_refcnt), 1);
    KT_EXPECT_EQ(ux->inflight, 0);
    KT_EXPECT_EQ(unix_tot_inflight, inflight0);

    // 200 and 53 fill the list; 200 and 54 are refused with nothing held.
    rights_buffer full, over;
    full.add(fd, 200);
    full.add(fd, 53);
    over.add(fd, 200);
    over.add(fd, 54);
    KT_EXPECT_EQ(send_rights(a, &over), -EINVAL);
    KT_EXPECT_EQ(atomic_read(&f->f_refcnt), 1);
    KT_EXPECT_EQ(send_rights(a, &full), 1);
    KT_EXPECT_EQ(atomic_read(&f->f_refcnt), 254);
    KT_EXPECT_EQ(ux->inflight, 253);
    skb_queue_purge(q);
    KT_EXPECT_EQ(atomic_read(&f->f_refcnt), 1);
    KT_EXPECT_EQ(ux->inflight, 0);
    KT_EXPECT_EQ(unix_tot_inflight, inflight0);
    sock_release(a);
    sock_release(b);
}
