// Stream socket waits on an owned sock, with each sleep played by the test:
// waiting for the connection and for memory (the back-off when memory is
// already free), the send error and SIGPIPE, the write-space wake-up
// threshold and the queue teardown.
#include "skb_test.h"
#include <morvu/errno.h>
#include <morvu/signal.h>
#include <net/sock.h>
#include <morvu/fs.h>
#include <net/socket.h>
#include <net/net_namespace.h>

// A test puts a function here to play the sleep. It gets the jiffies asked for and returns the
// jiffies left, and it can change the sock in between as another task would.
extern long (*seam_net_sleep)(long timeout);
// From the descriptor-flag code; its header clashes with the C library's.
fasync_struct *fasync_alloc();
void fasync_free(fasync_struct *fa);
// Returns null when the fresh entry was linked into the list.
fasync_struct *fasync_insert_entry(int fd, file *f, fasync_struct **list, fasync_struct *fresh);

namespace {

struct StreamTest;
// The sleep functions are lambdas without captures, as a plain function pointer requires, so they
// reach the running fixture through this pointer.
StreamTest *self;
int sleeps;
// The last timeout a sleep was given; -1 means none was.
long asked;

bool memory_free_answer = true;
int memory_free_wakes;
bool fake_stream_memory_free(const sock *, int wake)
{
    // Adds up the wake argument, so calls that pass 0 leave the count alone.
    memory_free_wakes += wake;
    return memory_free_answer;
}

// Keeps the sock locked through the whole test, because the wait functions expect an owned sock
// and let it go only while they sleep. TearDown then checks that each wait took back its queue
// entry and its pending counts.
struct StreamTest : skb_env {
    proto prot{};
    socket so{};
    socket_wq wq{};
    sock *sk = nullptr;

    void SetUp() override
    {
        skb_env::SetUp();
        self = this;
        sleeps = 0;
        asked = -1;
        memory_free_answer = true;
        memory_free_wakes = 0;
        prot.obj_size = sizeof(sock);
        prot.stream_memory_free = fake_stream_memory_free;
        init_waitqueue_head(&wq.wait);
        so.wq = &wq;
        so.type = SOCK_STREAM;
        sk = sk_alloc(&init_net, 44, GFP_KERNEL, &prot, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(&so, sk);
        lock_sock(sk);
    }
    void TearDown() override
    {
        // The hook uses self, so it is removed before the fixture goes away.
        seam_net_sleep = nullptr;
        // The signal state belongs to the task and not to the sock, so a signal left here would
        // disturb the waits of the next test.
        task_flag_clear(get_current(), TIF_SIGPENDING_MASK);
        flush_signals(get_current());
        release_sock(sk);
        EXPECT_FALSE(waitqueue_active(&wq.wait)) << "no wait entry left behind";
        EXPECT_EQ(sk->sk_wait_pending, 0);
        EXPECT_EQ(sk->sk_write_pending, 0);
        sk->sk_socket = nullptr;
        sock_put(sk);
        expect_no_leaks();
    }
};

TEST_F(StreamTest, wait_connect_only_while_connecting)
{
    long timeo = 100;
    sk->sk_state = 1;
    EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -EPIPE) << "established does not wait";
    sk->sk_state = 2;
    timeo = 0;
    // A zero timeout fails without sleeping, even in a state that allows waiting.
    EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -EAGAIN);
    timeo = MAX_SCHEDULE_TIMEOUT_SOCK;
    task_flag_set(get_current(), TIF_SIGPENDING_MASK);
    // With a signal pending the error depends on the timeout: an endless wait gives -512, a
    // limited one -EINTR.
    EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -512);
    timeo = 100;
    EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -EINTR);
    task_flag_clear(get_current(), TIF_SIGPENDING_MASK);

    // The handshake completes while the task sleeps, with the lock let go.
    seam_net_sleep = [](long t) -> long {
        EXPECT_FALSE(sock_owned_by_user(self->sk));
        EXPECT_EQ(self->sk->sk_write_pending, 1);
        EXPECT_EQ(self->sk->sk_wait_pending, 1);
        // The first sleep ends with the state unchanged, so the wait has to check again and sleep
        // once more. Ten jiffies go each time, and 100 becomes 80.
        if (++sleeps == 2)
            self->sk->sk_state = 1;
        return t - 10;
    };
    EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), 0);
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(timeo, 80);
    // The lock must be held again on return, since the caller goes on using the sock.
    EXPECT_TRUE(sock_owned_by_user(sk));

    // A reset while sleeping: its error, taken.
    sk->sk_state = 3;
    seam_net_sleep = [](long t) -> long {
        self->sk->sk_err = ECONNRESET;
        self->sk->sk_state = 7;
        return t;
    };
    EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -ECONNRESET);
    // Reporting the error also clears it, so it is not reported twice.
    EXPECT_EQ(sk->sk_err, 0);
}

TEST_F(StreamTest, wait_memory_backs_off_when_memory_is_free_already)
{
    sk->sk_sndbuf = 1000;
    sk->sk_wmem_queued = 10;
    seam_net_sleep = [](long t) -> long {
        asked = t;
        sleeps++;
        return 0;
    };
    // The length of the back-off is random, so it is checked as a range and over several rounds.
    for (int round = 0; round < 20; round++) {
        long timeo = 500;
        asked = -1;
        sleeps = 0;
        EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), 0);
        EXPECT_EQ(sleeps, 1);
        EXPECT_GE(asked, 2);
        EXPECT_LE(asked, 21);
        // The played sleep returns 0, so the whole back-off was used: 21 jiffies would leave 479
        // of the 500.
        EXPECT_EQ(timeo, 500 - asked) << "the back-off is taken from the caller's time";
    }
    // An endless caller timeout stays endless.
    long timeo = MAX_SCHEDULE_TIMEOUT_SOCK;
    EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), 0);
    EXPECT_EQ(timeo, MAX_SCHEDULE_TIMEOUT_SOCK);
}

TEST_F(StreamTest, wait_memory_errors_and_the_no_space_handshake)
{
    sk->sk_sndbuf = 1000;
    // The queued bytes equal the limit, so there is no room and the back-off does not apply.
    sk->sk_wmem_queued = 1000;
    long timeo = 0;
    EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EAGAIN);
    EXPECT_TRUE(so.flags & (1ul << SOCK_NOSPACE)) << "left set for the write-space wake-up";

    // The async no-space flag is kept only for a sock with async notification on, so this comes
    // before the check of wq.flags.
    sock_set_flag(sk, SOCK_FASYNC);
    sk->sk_shutdown = SEND_SHUTDOWN;
    timeo = 100;
    EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EPIPE);
    EXPECT_TRUE(wq.flags & (1ul << SOCKWQ_ASYNC_NOSPACE));
    sk->sk_shutdown = 0;
    sk->sk_err = ENOBUFS;
    EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EPIPE);
    EXPECT_EQ(sk->sk_err, ENOBUFS) << "the error itself stays pending";
    sk->sk_err = 0;

    // Space comes back while the task sleeps.
    so.flags = 0;
    seam_net_sleep = [](long t) -> long {
        EXPECT_TRUE(self->so.flags & (1ul << SOCK_NOSPACE));
        EXPECT_EQ(self->sk->sk_write_pending, 1);
        self->sk->sk_wmem_queued = 100;
        sleeps++;
        return t - 30;
    };
    EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), 0);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(timeo, 70);
    // Left set by the failed waits above and cleared by the one that succeeded.
    EXPECT_FALSE(wq.flags & (1ul << SOCKWQ_ASYNC_NOSPACE));

    // The protocol says no although the buffer has room: a plain wait.
    memory_free_answer = false;
    sleeps = 0;
    seam_net_sleep = [](long t) -> long {
        if (++sleeps == 3)
            memory_free_answer = true;
        return t - 1;
    };
    EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), 0);
    EXPECT_EQ(sleeps, 3);
    // The time left carries over from the case before: 70 less three sleeps of one jiffy.
    EXPECT_EQ(timeo, 67);
}

TEST_F(StreamTest, send_error_maps_pending_errors_and_raises_sigpipe)
{
    task_struct *me = get_current();
    // With no error pending, anything but -EPIPE passes through unchanged and raises no signal.
    EXPECT_EQ(sk_stream_error(sk, 0, -EAGAIN), -EAGAIN);
    EXPECT_EQ(sk_stream_error(sk, (int)MSG_NOSIGNAL_FLAG, -EPIPE), -EPIPE);
    EXPECT_FALSE(me->pending.signal & sigmask64(SIGPIPE));
    sk->sk_err = ECONNRESET;
    // The pending error takes the place of -EPIPE and is cleared. The signal depends on the final
    // error, so a reset raises none.
    EXPECT_EQ(sk_stream_error(sk, 0, -EPIPE), -ECONNRESET);
    EXPECT_EQ(sk->sk_err, 0);
    EXPECT_FALSE(me->pending.signal & sigmask64(SIGPIPE));
    sk->sk_err = EPIPE;
    EXPECT_EQ(sk_stream_error(sk, 0, -EPIPE), -EPIPE);
    // Here the pending error is EPIPE itself, and without MSG_NOSIGNAL the signal is queued.
    EXPECT_TRUE(me->pending.signal & sigmask64(SIGPIPE));
}

int writers_woken;
unsigned long wake_key;
int count_wake(wait_entry *, unsigned int, int, void *key)
{
    writers_woken++;
    wake_key = reinterpret_cast<unsigned long>(key);
    return 1;
}

TEST_F(StreamTest, space_wake_needs_free_space_of_half_the_queued)
{
    wait_entry w;
    init_wait_entry(&w, 0);
    // Replaces the normal wake function, so a wake-up is counted and its key kept, with no task
    // woken.
    w.callback = count_wake;
    add_wait_queue(&wq.wait, &w);
    writers_woken = 0;
    sk->sk_sndbuf = 100;
    so.flags = 1ul << SOCK_NOSPACE;
    sk->sk_wmem_queued = 68;
    sk_stream_space_wake(sk);
    EXPECT_EQ(writers_woken, 0) << "32 free < 34";
    EXPECT_TRUE(so.flags & (1ul << SOCK_NOSPACE));
    sk->sk_wmem_queued = 67;
    sk_stream_space_wake(sk);
    EXPECT_EQ(writers_woken, 1) << "33 free >= 33";
    EXPECT_EQ(wake_key, 0x304ul);
    EXPECT_FALSE(so.flags & (1ul << SOCK_NOSPACE));
    // Two wake attempts but one question: at 68 queued bytes the buffer check had already failed,
    // so the protocol was not asked.
    EXPECT_EQ(memory_free_wakes, 1) << "the protocol is asked with wake set";
    memory_free_answer = false;
    so.flags = 1ul << SOCK_NOSPACE;
    sk_stream_space_wake(sk);
    // There is still room in the buffer, but the protocol's refusal is enough to hold the wake-up
    // back.
    EXPECT_EQ(writers_woken, 1);
    // The entry lives on this function's stack and must leave the queue before the test returns.
    remove_wait_queue(&wq.wait, &w);
}

TEST_F(StreamTest, space_wake_tells_async_subscribers_unless_send_is_shut)
{
    // A file without an owner: the notice is sent but reaches nobody; the
    // subscriber's no-space flag shows it was sent.
    file subscriber{};
    ASSERT_EQ(fasync_insert_entry(3, &subscriber, &wq.fasync_list, fasync_alloc()), nullptr);
    sk->sk_sndbuf = 100;
    sk->sk_wmem_queued = 10;
    for (u8 shut : {(u8)SEND_SHUTDOWN, (u8)0}) {
        sk->sk_shutdown = shut;
        wq.flags = 1ul << SOCKWQ_ASYNC_NOSPACE;
        sk_stream_space_wake(sk);
        // The flag must survive while sending is shut down and be cleared once it is not.
        EXPECT_EQ((wq.flags & (1ul << SOCKWQ_ASYNC_NOSPACE)) != 0, shut != 0) << (int)shut;
    }
    fasync_struct *fa = wq.fasync_list;
    // The list is emptied before the entry is freed, so the wait queue is not left pointing at
    // freed memory.
    wq.fasync_list = nullptr;
    fasync_free(fa);
}

TEST_F(StreamTest, wait_close_ends_when_no_longer_closing_or_time_runs_out)
{
    sk->sk_state = 4;
    // No sleep is played yet: with a timeout of 0 the call has to return without one.
    sk_stream_wait_close(sk, 0);
    seam_net_sleep = [](long t) -> long {
        if (++sleeps == 2)
            self->sk->sk_state = 7;
        return t - 1;
    };
    sk_stream_wait_close(sk, 100);
    EXPECT_EQ(sleeps, 2);
    sk->sk_state = 11;
    sleeps = 0;
    // Takes 40 jiffies off each time and stops at 0. The state never changes here, so only the
    // timeout can end the wait.
    seam_net_sleep = [](long t) -> long { return sleeps++, t > 40 ? t - 40 : 0; };
    sk_stream_wait_close(sk, 100);
    EXPECT_EQ(sleeps, 3) << "100, 60, 20 jiffies";
}

// The pages charged to the protocol as a whole. The sock takes from it in whole pages and keeps
// what it has not used in sk_forward_alloc.
atomic_t st_allocated;
long st_limits[3] = {100, 200, 300};
int st_mem[3] = {4096, 16384, 65536};

TEST_F(StreamTest, kill_queues_frees_everything_and_returns_memory)
{
    atomic_t sockets{};
    prot.memory_allocated = &st_allocated;
    prot.sockets_allocated = &sockets;
    prot.sysctl_mem = st_limits;
    prot.sysctl_wmem = st_mem;
    prot.sysctl_rmem = st_mem;
    atomic_set(&st_allocated, 0);
    for (int i = 0; i < 3; i++) {
        skbuff *skb = linear(100);
        skb->charged_size = 3000;
        // Reserves the memory first; skb_set_owner_r then charges the packet against the reserve.
        ASSERT_TRUE(sk_rmem_schedule(sk, skb, 3000));
        skb_set_owner_r(skb, sk);
        // The third packet goes on the error queue, so both queues have something to free.
        skb_queue_tail(i == 2 ? &sk->sk_error_queue : &sk->sk_receive_queue, skb);
    }
    // Three charges of 3000 are 9000 bytes, which need three pages of 4096. That leaves 12288 -
    // 9000 = 3288 bytes reserved but unused.
    EXPECT_EQ(atomic_read(&st_allocated), 3);
    sk_stream_kill_queues(sk);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
    EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
    EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
    // Freeing the packets puts their 9000 bytes back into the reserve, and the whole reserve then
    // goes back to the protocol, which brings both counts to zero.
    EXPECT_EQ(sk->sk_forward_alloc, 0);
    EXPECT_EQ(atomic_read(&st_allocated), 0);
    // Turns the accounting off again before TearDown releases the sock.
    prot.memory_allocated = nullptr;
}

} // namespace
