// Host fakes of the device layer and the destination cache that the
// packet-buffer code calls: they record what was asked so tests can see it.
#include <net/dev_path.h>
#include <morvu/skbuff.h>
#include <net/dst.h>
#include <net/sock.h>
#include <morvu/uio.h>
#include <morvu/splice.h>
#include <morvu/pipe.h>
#include <morvu/mm.h>
#include <uapi/socket.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include "seam.h"

int seam_rx_csum_faults;
int seam_dst_releases;

// Checksum-fault reports and busy polls are counted, not carried out: the
// calls of the packet-buffer code are wrapped (net.cmake).
extern "C" void __wrap__Z20netdev_rx_csum_faultP10net_deviceP6skbuff(net_device *, skbuff *)
{
    seam_rx_csum_faults++;
}

// Releases are counted; the packet-buffer tests hand in records that are
// not real entries, so unless a test asks for the real release only the
// count drops (net.cmake wraps the calls).
bool seam_dst_real_release;
extern "C" void __real__Z11dst_releaseP3dst(dst *d);
extern "C" void __wrap__Z11dst_releaseP3dst(dst *d)
{
    seam_dst_releases++;
    if (seam_dst_real_release)
        __real__Z11dst_releaseP3dst(d);
    else if (d)
        atomic_dec(&d->__refcnt);
}

unsigned char seam_sent[8192];
size_t seam_sent_len;
size_t seam_send_chunk, seam_send_room = ~(size_t)0;
int seam_send_error = -EAGAIN, seam_sendmsg_calls, seam_sendpage_calls;

static int seam_take(const void *from, size_t size, int flags)
{
    if (!(flags & MSG_DONTWAIT))
        return -EINVAL; // these sends must never block
    if (seam_send_chunk && size > seam_send_chunk)
        size = seam_send_chunk;
    if (size > seam_send_room)
        size = seam_send_room;
    if (size > sizeof(seam_sent) - seam_sent_len)
        size = sizeof(seam_sent) - seam_sent_len;
    if (!size)
        return seam_send_error;
    seam_send_room -= size;
    memcpy(seam_sent + seam_sent_len, from, size);
    seam_sent_len += size;
    return (int)size;
}

int kernel_sendmsg_locked(sock *, msghdr *msg, kvec *vec, size_t num, size_t size)
{
    seam_sendmsg_calls++;
    if (num != 1 || vec->len != size)
        return -EINVAL;
    return seam_take(vec->base, size, (int)msg->msg_flags);
}

// The socket-level send lives with the socket files, which the host lacks.
int kernel_sendmsg(socket *, msg_header *msg, kvec *vec, size_t num, size_t size)
{
    seam_sendmsg_calls++;
    if (num != 1 || vec->len != size)
        return -EINVAL;
    return seam_take(vec->base, size, (int)msg->msg_flags);
}

int kernel_sendpage_locked(sock *, struct page *page, int offset, size_t size, int flags)
{
    seam_sendpage_calls++;
    return seam_take(static_cast<char *>(page_address(page)) + offset, size, flags);
}

int seam_busy_polls;
extern "C" void __wrap__Z14napi_busy_loopjPFbPvmES_(unsigned int, bool (*)(void *, unsigned long), void *)
{
    seam_busy_polls++;
}

size_t seam_zc_take;
int seam_zc_result;

int __zerocopy_sg_from_iter(sock *, skbuff *skb, iov_iter *from, size_t length)
{
    size_t n = length < seam_zc_take ? length : seam_zc_take;
    if (n > from->count)
        n = from->count;
    if (n > PAGE_SIZE)
        n = PAGE_SIZE;
    if (n) {
        struct page *p = alloc_page(GFP_KERNEL);
        if (!p)
            return -EFAULT;
        if (_copy_from_iter(page_address(p), n, from) != n) {
            put_page(p);
            return -EFAULT;
        }
        skb_add_rx_frag(skb, skb_sinfo(skb)->nr_frags, p, 0, (int)n, PAGE_SIZE);
    }
    return seam_zc_result;
}

// The pipe side of splicing: the pieces are recorded (the test owns their
// page references) up to seam_pipe_room slots; the rest are released as
// a full pipe releases them.
seam_pipe_piece seam_pipe[64];
unsigned int seam_pipe_len, seam_pipe_room = 64;

constinit const pipe_buf_ops nosteal_pipe_buf_ops = {};

ssize_t splice_to_pipe(pipe_info *, splice_page_batch *batch)
{
    const u32 n = batch->page_count;
    ssize_t ret = 0;
    u32 i = 0;
    for (; i < n && seam_pipe_len < seam_pipe_room; i++) {
        seam_pipe[seam_pipe_len++] = {batch->pages[i], batch->partial[i].offset, batch->partial[i].len,
                                      batch->ops};
        ret += batch->partial[i].len;
        batch->page_count--;
    }
    for (; i < n; i++)
        batch->page_release_op(batch, i);
    return ret ? ret : -EAGAIN;
}

// No task sleeps on the host: waiting for pending RCU callbacks runs the
// RCU vector until the grace periods they wait for have passed.
void seam_rcu_quiescent();
extern "C" void __wrap__Z11rcu_barrierv()
{
    for (int i = 0; i < 3; i++)
        seam_rcu_quiescent();
}

// A test's stand-in for one sleep: it gets the timeout and returns what is
// left, acting meanwhile as whoever would have woken the task.
long (*seam_net_sleep)(long timeout);
extern "C" long __real__Z10wait_wokenP10wait_entryjl(wait_entry *, unsigned int, long);
extern "C" long __real__Z16schedule_timeoutl(long);

extern "C" long __wrap__Z10wait_wokenP10wait_entryjl(wait_entry *e, unsigned int state, long timeout)
{
    if (!seam_net_sleep)
        return __real__Z10wait_wokenP10wait_entryjl(e, state, timeout);
    e->flags &= ~WQ_FLAG_WOKEN;
    return seam_net_sleep(timeout);
}

extern "C" long __wrap__Z16schedule_timeoutl(long timeout)
{
    if (!seam_net_sleep)
        return __real__Z16schedule_timeoutl(timeout);
    __set_current_state(TASK_RUNNING);
    return seam_net_sleep(timeout);
}

// The family registry lives with the socket files; tests pick the one
// registered family.
int seam_registered_family = -1;
bool sock_family_registered(int family) { return family >= 0 && family == seam_registered_family; }
