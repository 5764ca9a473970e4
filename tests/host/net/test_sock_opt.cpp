// Socket-level options against a fake protocol: a table of set/get cases,
// the buffer, timeout and linger forms, the read-once error, privilege
// checks, and refused options leaving the sock as it was.
#include "skb_test.h"
#include "support/user_pages.h"
#include <morvu/errno.h>
#include <morvu/string.h>
#include <net/sock.h>
#include <net/dev_path.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/socket.h>
#include <net/sock_filter.h>
#include <vector>

// Drives the socket-level set and get paths against one fresh sock per test, then checks the
// return code, the value read back and the sock's own fields. The fixture installs counting
// callbacks, so a test can tell that a side effect ran and how often. Many tests walk a table on
// that single sock, so state left by one row is the starting point of the next, and a refused row
// is checked by finding the earlier value still there. Tests that clear the capability switch
// below affect what follows until it is set again.
extern bool seam_capable;

namespace {

// Plain function pointers carry no fixture pointer, so the callbacks count into file-scope
// variables, and SetUp zeroes them to keep tests independent.
int write_spaces, keepalives, rehashes;
void fake_write_space(sock *) { write_spaces++; }
void fake_keepalive(sock *, int) { keepalives++; }
void fake_rehash(sock *) { rehashes++; }

struct SockOptTest : skb_env {
    proto prot{};
    socket so{};
    sock *sk = nullptr;

    void SetUp() override
    {
        skb_env::SetUp();
        write_spaces = keepalives = rehashes = 0;
        seam_capable = true;
        prot.obj_size = sizeof(sock);
        prot.keepalive = fake_keepalive;
        prot.rehash = fake_rehash;
        // Family 44 is a marker value: the options table expects to read the same 44 back through
        // option 39.
        sk = sk_alloc(&init_net, 44, GFP_KERNEL, &prot, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        // Installed after sock_init_data, so whatever the initialiser puts in this field cannot
        // replace the counting callback.
        sk->sk_write_space = fake_write_space;
        so.sk = sk;
        // The link goes both ways because the set helper enters through the socket while the get
        // helper takes the sock directly.
        sk->sk_socket = &so;
    }
    void TearDown() override
    {
        // A test that leaves early through a failed ASSERT may still have the switch off, so it is
        // restored here too.
        seam_capable = true;
        // The socket is a member of the fixture and not a separate allocation, so the sock is
        // unlinked from it before being released.
        sk->sk_socket = nullptr;
        sk_common_release(sk);
        expect_no_leaks();
    }
    int set(int name, const void *v, unsigned int len) { return sock_setsockopt(&so, 1, name, sockopt_user(v), len); }
    int set_int(int name, int v) { return set(name, &v, sizeof(v)); }
    // The value read back into a buffer of len bytes (the rest left 0x5a);
    // *out_len is the length written back.
    int get(int name, std::vector<u8> &buf, int len, int *out_len = nullptr)
    {
        // The buffer is larger than any result these tests expect. Filler beyond the reported
        // length shows that nothing extra was written.
        buf.assign(64, 0x5a);
        // The length is both input and output, so a local copy goes in and the caller's request
        // stays untouched.
        int l = len;
        int err = sock_level_getopt(sk, 1, name, buf.data(), &l);
        if (out_len)
            *out_len = l;
        return err;
    }
    int get_int(int name, int *v)
    {
        std::vector<u8> b;
        int l = 0;
        int err = get(name, b, 4, &l);
        // A successful integer read must report exactly 4 bytes. After a failed one the caller's
        // value is just filler, so it has to look at the error first.
        EXPECT_TRUE(err || l == 4) << "option " << name;
        memcpy(v, b.data(), 4);
        return err;
    }
};

TEST_F(SockOptTest, integer_options_set_and_read_back_as_the_table_says)
{
    // Each row sets a value, then reads the option whatever the set returned. Switches normalise,
    // so 5 reads back as 1, while option 16 clamps: -3 becomes 0x7FFFFFFF and 0 becomes 1. After a
    // refusal the want column holds the older value, as with option 46, where -1 is refused and 50
    // remains. Row order therefore matters for options that appear more than once.
    struct row {
        int name, value, set_err, want, get_err;
    } rows[] = {
        {1, 1, 0, 1, 0},         {2, 5, 0, 1, 0},          {3, 1, -ENOPROTOOPT, SOCK_STREAM, 0},
        {5, 1, 0, 1, 0},         {6, 1, 0, 1, 0},          {9, 1, 0, 1, 0},
        {10, 1, 0, 1, 0},        {11, 1, 0, 1, 0},         {12, 6, 0, 6, 0},
        {12, 7, 0, 7, 0},        {14, 1, 0, 0, 0},         {15, 1, 0, 1, 0},
        {16, -3, 0, 0x7FFFFFFF, 0}, {16, 0, 0, 1, 0},      {17, 1, -ENOPROTOOPT, 1, 0},
        {20, 1, 0, 1, 0},        {34, 1, 0, 1, 0},         {30, 1, -ENOPROTOOPT, 0, 0},
        {36, 77, 0, 77, 0},      {38, 1, -ENOPROTOOPT, 0, 0}, {39, 1, -ENOPROTOOPT, 44, 0},
        {40, 1, 0, 1, 0},        {41, 1, 0, 1, 0},         {43, 1, 0, 1, 0},
        {45, 1, 0, 1, 0},        {46, 50, 0, 50, 0},       {46, -1, -EINVAL, 50, 0},
        {47, 1000, 0, 1000, 0},  {47, -1, 0, -1, 0},       {48, 1, -ENOPROTOOPT, 64, 0},
        {49, 3, 0, 3, 0},        {56, 1, -ENOPROTOOPT, 0, 0}, {60, 1, -524, 0, 0},
        {62, 4, 0, 4, 0},        {62, -1, -EINVAL, 4, 0},  {37, 0x1800, 0, 0x1800, 0},
        {37, 0x1000, -EINVAL, 0x1800, 0}, {37, 0x8000, -EINVAL, 0x1800, 0}, {65, 0x2, 0, 0, -ENOPROTOOPT},
        {0, 1, -ENOPROTOOPT, 0, -ENOPROTOOPT}, {22, 1, -ENOPROTOOPT, 0, -ENOPROTOOPT},
        {31, 1, -ENOPROTOOPT, 0, -ENOPROTOOPT}, {54, 1, -ENOPROTOOPT, 0, -ENOPROTOOPT},
        {58, 1, -ENOPROTOOPT, 0, -ENOPROTOOPT}, {69, 1, -ENOPROTOOPT, 0, -ENOPROTOOPT},
        {32, 1, 0, 0, -ENOPROTOOPT}, {33, 1, 0, 0, -ENOPROTOOPT},
    };
    for (const row &r : rows) {
        // The sock was initialised without a socket to take a type from, and the option 3 row
        // expects SOCK_STREAM.
        sk->sk_type = SOCK_STREAM;
        EXPECT_EQ(set_int(r.name, r.value), r.set_err) << "set " << r.name << " = " << r.value;
        int v = 0x5a5a;
        EXPECT_EQ(get_int(r.name, &v), r.get_err) << "get " << r.name;
        // Some options can be set but not read, such as 32, 33 and 65. Their reads leave filler,
        // so the value is not compared.
        if (!r.get_err) {
            EXPECT_EQ(v, r.want) << "get " << r.name << " after " << r.value;
        }
    }
    // Of all the rows, just the one for option 9 reaches the protocol's keepalive callback.
    EXPECT_EQ(keepalives, 1);
    EXPECT_GE(rehashes, 1);
    EXPECT_EQ(sk->sk_mark, 77u);
}

TEST_F(SockOptTest, buffer_sizes_double_with_floors_and_limits)
{
    // A want of -1 marks the buffer that the row leaves unchecked. The stored size is twice the
    // request, so 3000 gives 6000, and 100 is lifted to the floor of 4480 for sending or 2240 for
    // receiving. For options 7 and 8, -1 counts as huge and is cut to the sysctl limit before
    // doubling. The forced option 32 treats -1 as small and ends at the floor, and it caps 1 << 30
    // at 0x3FFFFFFF, which doubles to 0x7FFFFFFE without overflowing an int.
    struct row {
        int name, value, want_snd, want_rcv;
    } rows[] = {
        {7, 100, 4480, -1},
        {7, 3000, 6000, -1},
        {7, -1, 2 * sysctl_wmem_max, -1},
        {32, -1, 4480, -1},
        {32, 1 << 30, 0x7FFFFFFE, -1},
        {8, 100, -1, 2240},
        {8, -1, -1, 2 * sysctl_rmem_max},
        {33, 5000, -1, 10000},
    };
    for (const row &r : rows) {
        // Taking the count before each row lets the check demand exactly one wake-up per
        // send-buffer change.
        int spaces = write_spaces;
        EXPECT_EQ(set_int(r.name, r.value), 0) << r.name << " " << r.value;
        int v;
        if (r.want_snd >= 0) {
            // The forced options have no read side, so their effect is read through the ordinary
            // option, 7 here and 8 below.
            EXPECT_EQ(get_int(7, &v), 0);
            EXPECT_EQ(v, r.want_snd) << r.name << " " << r.value;
            EXPECT_EQ(write_spaces, spaces + 1) << "senders are woken";
        } else {
            EXPECT_EQ(get_int(8, &v), 0);
            EXPECT_EQ(v, r.want_rcv) << r.name << " " << r.value;
        }
    }
    // An explicit size also marks that buffer as chosen by the user, and the rows have touched
    // both buffers.
    EXPECT_EQ(sk->sk_userlocks & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK), SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK);
}

TEST_F(SockOptTest, timeouts_in_both_forms)
{
    // Timeouts are kept in ticks of 10 ms, rounded up: 1 s and 1 us is 101, and 5 s and 10001 us
    // is 500 + 2 = 502. A zero pair means forever, stored as 0x7FFFFFFF, whereas negative seconds
    // give 0, which is no wait at all. Microseconds outside 0 to 999999 are refused and the
    // earlier 101 stays. 21474835 s would be 2147483500 ticks, which still fits, but the cut-off
    // to forever already applies there.
    struct row {
        int name;
        s64 sec, usec;
        int err;
        long want;
    } rows[] = {
        {18, 0, 0, 0, 0x7FFFFFFF}, {18, 1, 1, 0, 101},          {18, 1, 1000000, -EDOM, 101},
        {18, 2, -1, -EDOM, 101},   {18, -1, 0, 0, 0},           {19, 21474835, 0, 0, 0x7FFFFFFF},
        {19, 3, 250000, 0, 325},   {66, 5, 10001, 0, 502},      {67, 0, 0, 0, 0x7FFFFFFF},
    };
    // Clearing the log first ties the warning found below to the row with negative seconds.
    seam_log_clear();
    for (const row &r : rows) {
        int err;
        // Options 18 and 19 take a pair of 32-bit fields, 66 and 67 a pair of 64-bit ones. Both
        // forms of a direction write the same sock field.
        if (r.name == 18 || r.name == 19) {
            s32 tv[2] = {(s32)r.sec, (s32)r.usec};
            err = set(r.name, tv, sizeof(tv));
        } else {
            s64 tv[2] = {r.sec, r.usec};
            err = set(r.name, tv, sizeof(tv));
        }
        EXPECT_EQ(err, r.err) << r.name << " {" << r.sec << "," << r.usec << "}";
        long got = (r.name == 18 || r.name == 66) ? sk->sk_rcvtimeo : sk->sk_sndtimeo;
        EXPECT_EQ(got, r.want) << r.name << " {" << r.sec << "," << r.usec << "}";
    }
    EXPECT_NE(strstr(seam_log(), "sock: sock_set_timeout: `"), nullptr) << seam_log();
    EXPECT_NE(strstr(seam_log(), "tries to set negative timeout"), nullptr);

    s32 tv[2] = {1, 1};
    // Seven bytes cannot hold the 32-bit pair. Eight can, but that is half of what the 64-bit form
    // takes.
    EXPECT_EQ(set(18, tv, 7), -EINVAL);
    EXPECT_EQ(set(66, tv, 8), -EINVAL) << "the 64-bit form needs 16 bytes";
    EXPECT_EQ(set(18, tv, 8), 0);
    std::vector<u8> b;
    int len;
    // The offered 32 bytes come back as 8, the size of the pair. The stored 101 ticks split into 1
    // s and one tick, so the single microsecond that was set reads as 10000.
    EXPECT_EQ(get(18, b, 32, &len), 0);
    EXPECT_EQ(len, 8);
    s32 back[2];
    memcpy(back, b.data(), 8);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[1], 10000) << "one tick, read back in microseconds";
    sk->sk_sndtimeo = 0x7FFFFFFF;
    EXPECT_EQ(get(67, b, 32, &len), 0);
    EXPECT_EQ(len, 16);
    s64 back64[2];
    memcpy(back64, b.data(), 16);
    EXPECT_EQ(back64[0], 0);
    EXPECT_EQ(back64[1], 0) << "forever reads as zero";
}

TEST_F(SockOptTest, linger_needs_eight_bytes_and_round_trips)
{
    // The pair is an on switch followed by a time in seconds.
    s32 ling[2] = {1, 30};
    EXPECT_EQ(set(13, ling, 4), -EINVAL);
    EXPECT_FALSE(sock_flag(sk, SOCK_LINGER));
    EXPECT_EQ(set(13, ling, 8), 0);
    // 30 seconds at 100 ticks a second.
    EXPECT_EQ(sk->sk_lingertime, 3000ul);
    std::vector<u8> b;
    int len;
    EXPECT_EQ(get(13, b, 8, &len), 0);
    s32 back[2];
    memcpy(back, b.data(), 8);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[1], 30);
    // As unsigned, -1 is 4294967295 seconds, whose tick count would overflow, so the time is
    // capped.
    ling[1] = -1;
    EXPECT_EQ(set(13, ling, 8), 0);
    EXPECT_EQ(sk->sk_lingertime, 0x7FFFFFFFul) << "huge unsigned seconds linger forever";
    // With the switch off the flag is cleared, even though the seconds field still holds the huge
    // value.
    ling[0] = 0;
    EXPECT_EQ(set(13, ling, 8), 0);
    EXPECT_FALSE(sock_flag(sk, SOCK_LINGER));
}

TEST_F(SockOptTest, error_is_read_once_then_the_soft_error)
{
    sk->sk_err = ECONNREFUSED;
    sk->sk_err_soft = EHOSTUNREACH;
    int v;
    // The pending error arrives as the option's value, in positive form, while the call itself
    // returns 0. Reading clears what it reports: the first call takes sk_err, the second finds
    // that empty and takes sk_err_soft, and the third has nothing left.
    EXPECT_EQ(get_int(4, &v), 0);
    EXPECT_EQ(v, ECONNREFUSED);
    EXPECT_EQ(get_int(4, &v), 0);
    EXPECT_EQ(v, EHOSTUNREACH);
    EXPECT_EQ(get_int(4, &v), 0);
    EXPECT_EQ(v, 0);
}

TEST_F(SockOptTest, get_copies_at_most_the_callers_length)
{
    std::vector<u8> b;
    int len;
    // An integer option allows a short buffer and hands over the leading 2 bytes, unlike the
    // cookie below, which is refused unless it fits whole.
    EXPECT_EQ(get(7, b, 2, &len), 0);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(b[2], 0x5a) << "nothing past the caller's length";
    EXPECT_EQ(get(7, b, -1, &len), -EINVAL);
    EXPECT_EQ(get(57, b, 7, &len), -EINVAL) << "the cookie needs 8 bytes";
    EXPECT_EQ(get(57, b, 32, &len), 0);
    EXPECT_EQ(len, 8);
    u64 c1, c2;
    memcpy(&c1, b.data(), 8);
    // The cookie must be the same on a second read, so it is made once and then kept with the
    // sock. Zero would mean none was assigned.
    EXPECT_EQ(get(57, b, 8, &len), 0);
    memcpy(&c2, b.data(), 8);
    EXPECT_NE(c1, 0u);
    EXPECT_EQ(c1, c2);

    atomic_set(&sk->sk_drops, 9);
    // The memory report is nine 32-bit words, 36 bytes. A request for 32 cuts off the last word
    // and a request for 100 is lowered to 36, which matters because the helper's buffer is just 64
    // bytes.
    EXPECT_EQ(get(55, b, 32, &len), 0);
    EXPECT_EQ(len, 32);
    EXPECT_EQ(get(55, b, 100, &len), 0);
    EXPECT_EQ(len, 36);
    EXPECT_EQ(b[36], 0x5a);
    u32 m[9];
    memcpy(m, b.data(), 36);
    EXPECT_EQ(m[1], (u32)sk->sk_rcvbuf);
    EXPECT_EQ(m[3], (u32)sk->sk_sndbuf);
    EXPECT_EQ(m[8], 9u) << "drops come last";
    std::vector<u8> big(64, 0);
    int l;

    // No peer was ever recorded on this sock, so the credentials read as process 0 with both ids
    // -1, and the peer's group list is reported as absent.
    EXPECT_EQ(get(21, b, 32, &len), 0);
    s32 cred[3];
    memcpy(cred, b.data(), 12);
    EXPECT_EQ(len, 12);
    EXPECT_EQ(cred[0], 0);
    EXPECT_EQ(cred[1], -1);
    EXPECT_EQ(cred[2], -1);
    EXPECT_EQ(get(59, b, 32, &len), -ENODATA);

    user_fault_area a;
    l = 4;
    // Two of the four bytes lie beyond the edge, so the copy out must fail. The next call faults
    // on the length pointer instead, and the last one on copying the value in.
    EXPECT_EQ(sock_level_getopt(sk, 1, 7, a.edge() - 2, &l), -EFAULT);
    EXPECT_EQ(sock_level_getopt(sk, 1, 7, big.data(), reinterpret_cast<int *>(a.edge())), -EFAULT);
    EXPECT_EQ(sock_setsockopt(&so, 1, 7, sockopt_user(a.edge() - 2), 4), -EFAULT);
}

TEST_F(SockOptTest, device_binding_and_filter_lock)
{
    std::vector<u8> b;
    int len = 99;
    EXPECT_EQ(get(25, b, 8, &len), 0);
    EXPECT_EQ(len, 0) << "unbound";
    EXPECT_EQ(set(25, "", 0), 0);
    // The length is 9, the letters alone, so a name needs no terminator from the caller.
    EXPECT_EQ(set(25, "nosuchdev", 9), -ENODEV);
    // Taken as an int this length is negative, and it must be refused before being used as a copy
    // size.
    EXPECT_EQ(set(25, "x", (unsigned int)-1), -EINVAL);
    // Binding by index does not look for a device, so 3 is accepted although none has been
    // created.
    EXPECT_EQ(set_int(62, 3), 0);
    // The same 8 bytes were enough while unbound. Once bound, the buffer has to have room for a
    // device name.
    EXPECT_EQ(get(25, b, 8, &len), -EINVAL);
    seam_capable = false;
    EXPECT_EQ(set_int(62, 5), -EPERM) << "rebinding needs the raw-network capability";
    EXPECT_EQ(sk->sk_bound_dev_if, 3);
    seam_capable = true;

    EXPECT_EQ(set_int(44, 1), 0);
    // The lock goes one way: clearing it is refused even with the capability, while setting it
    // again is harmless.
    EXPECT_EQ(set_int(44, 0), -EPERM);
    EXPECT_TRUE(sock_flag(sk, SOCK_FILTER_LOCKED));
    EXPECT_EQ(set_int(44, 1), 0);
}

TEST_F(SockOptTest, classic_filter_attaches_trims_reads_back_and_locks)
{
    // Keep 5 bytes; a second program keeps nothing.
    sock_filter keep5[] = {{BPF_RET | BPF_K, 0, 0, 5}};
    // Two instructions, so the count read back differs from the first program's, and the final
    // return of 0 rejects each packet.
    sock_filter none[] = {{BPF_LD | BPF_W | BPF_LEN, 0, 0, 0}, {BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog p5{1, keep5}, p0{2, none}, bad{0, keep5};
    EXPECT_EQ(set(26, &p5, 4), -EINVAL) << "the descriptor is 8 bytes";
    EXPECT_EQ(set(26, &bad, sizeof(bad)), -EINVAL);
    // Neither refused attach may leave a charge on the sock.
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    EXPECT_EQ(set(27, &p5, 4), -ENOENT) << "nothing to detach";
    ASSERT_EQ(set(26, &p5, sizeof(p5)), 0);
    // Charged as translated: the prologue's 3 and the return's 2.
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), (int)filter_program_size(5));

    skbuff *skb = linear(10);
    EXPECT_EQ(sock_queue_rcv_skb(sk, skb), 0);
    // The packet now belongs to the receive queue. Its length can still be read because nothing
    // has taken it off yet, and the purge then frees it.
    EXPECT_EQ(skb->len, 5u) << "trimmed to what the program keeps";
    skb_queue_purge(&sk->sk_receive_queue);

    // Read back: length 0 gives the count, a short one EINVAL.
    sock_filter back[2] = {};
    // For this option the length counts instructions, not bytes.
    int len = 0;
    EXPECT_EQ(sock_level_getopt(sk, 1, 26, back, &len), 0);
    EXPECT_EQ(len, 1);
    len = 2;
    EXPECT_EQ(sock_level_getopt(sk, 1, 26, back, &len), 0);
    EXPECT_EQ(len, 1);
    // What comes back is the classic program as it was given, not the translated form that runs.
    EXPECT_EQ(memcmp(back, keep5, sizeof(keep5)), 0);

    // Replacing uncharges the old program.
    ASSERT_EQ(set(26, &p0, sizeof(p0)), 0);
    // The prologue's 3, one for the length load and the return's 2 make 6. The earlier 5 must be
    // gone, or the total would be 11.
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), (int)filter_program_size(6));
    skb = linear(10);
    EXPECT_EQ(sock_queue_rcv_skb(sk, skb), -EPERM);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
    // A refused packet is not consumed, so the caller still has to free it.
    kfree_skb(skb);
    len = 1;
    EXPECT_EQ(sock_level_getopt(sk, 1, 26, back, &len), -EINVAL);

    // Locked: neither attach nor detach.
    EXPECT_EQ(set_int(44, 1), 0);
    EXPECT_EQ(set(26, &p5, sizeof(p5)), -EPERM);
    EXPECT_EQ(set_int(27, 0), -EPERM);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), (int)filter_program_size(6));
    // The option cannot undo the lock, so the flag is cleared directly to let the detach be
    // tested.
    sock_reset_flag(sk, SOCK_FILTER_LOCKED);
    EXPECT_EQ(set_int(27, 0), 0);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    // Dropped programs are freed after a grace period, which has to finish before TearDown counts
    // leaks.
    rcu_barrier();

    // No BPF program or port-reuse group exists.
    u64 eight = 0;
    EXPECT_EQ(set(50, &eight, 8), -EINVAL);
    EXPECT_EQ(set_int(50, 3), -EBADF);
    // Without the reuse-port setting the request is invalid. With it set, the detach gets further
    // and finds no program to remove.
    EXPECT_EQ(set_int(68, 0), -EINVAL);
    sk->sk_reuseport = 1;
    EXPECT_EQ(set_int(68, 0), -ENOENT);
    sk->sk_reuseport = 0;
    std::vector<u8> b;
    EXPECT_EQ(get(27, b, 4), -ENOPROTOOPT);
}

TEST_F(SockOptTest, an_attached_filter_goes_with_the_sock)
{
    sock_filter keep5[] = {{BPF_RET | BPF_K, 0, 0, 5}};
    sock_fprog p5{1, keep5};
    ASSERT_EQ(set(26, &p5, sizeof(p5)), 0);
    // TearDown frees the sock; the filter must not be left behind.
    sk->sk_socket = nullptr;
    sk_common_release(sk);
    rcu_barrier();
    // The test has already released the fixture's sock, so it needs a new one for TearDown to
    // release. Otherwise the old one would be released twice.
    sk = sk_alloc(&init_net, 44, GFP_KERNEL, &prot, 1);
    ASSERT_NE(sk, nullptr);
    sock_init_data(nullptr, sk);
    so.sk = sk;
    sk->sk_socket = &so;
}

TEST_F(SockOptTest, privilege_refusals_change_nothing)
{
    seam_capable = false;
    // Snapshots of what the refused calls could have altered, compared after the last refusal and
    // before option 61 is finally accepted.
    unsigned long flags = sk->sk_flags;
    int sndbuf = sk->sk_sndbuf, rcvbuf = sk->sk_rcvbuf;
    // Priority 6 is the highest allowed without the capability, so both 7 and -1 are refused here
    // and 6 succeeds below.
    struct row {
        int name, value, err;
    } rows[] = {
        {1, 1, -EACCES}, {12, 7, -EPERM}, {12, -1, -EPERM}, {36, 5, -EPERM},
        {32, 9000, -EPERM}, {33, 9000, -EPERM}, {46, 10, -EPERM},
    };
    for (const row &r : rows)
        EXPECT_EQ(set_int(r.name, r.value), r.err) << r.name;
    EXPECT_EQ(set_int(1, 0), 0) << "clearing debug needs nothing";
    EXPECT_EQ(set_int(12, 6), 0);
    s32 tt[2] = {0, 0};
    EXPECT_EQ(set(61, tt, 8), -EPERM) << "only the monotonic clock unprivileged";
    tt[0] = 1;
    tt[1] = 4;
    // Clock 1 passes the privilege check, so the unknown flag bit 4 is what fails. The next call
    // fails on its size, since the pair must be 8 bytes. Flags 3 are accepted further down.
    EXPECT_EQ(set(61, tt, 8), -EINVAL);
    EXPECT_EQ(set(61, tt, 12), -EINVAL);
    EXPECT_EQ(sk->sk_flags, flags);
    EXPECT_EQ(sk->sk_sndbuf, sndbuf);
    EXPECT_EQ(sk->sk_rcvbuf, rcvbuf);
    EXPECT_EQ(sk->sk_mark, 0u);
    EXPECT_EQ(sk->sk_ll_usec, 0u);
    tt[1] = 3;
    EXPECT_EQ(set(61, tt, 8), 0);
    std::vector<u8> b;
    int len;
    EXPECT_EQ(get(61, b, 8, &len), 0);
    s32 back[2];
    memcpy(back, b.data(), 8);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[1], 3);
    EXPECT_EQ(set_int(1, 1), -EACCES);
}

TEST_F(SockOptTest, timestamp_switches_choose_layout_and_precision)
{
    // The key is global, so the checks are relative to the count found at the start.
    int users = static_key_count(&netstamp_needed_key);
    // Each switch replaces the choice before it, so at most one layout is active. Option 64 reads
    // 1 for the finer precision alone, and setting it to 0 turns all four reads off.
    struct row {
        int name, value;
        int want29, want35, want63, want64;
    } rows[] = { // 63 reports stamps in the 64-bit layout, at either precision

        {29, 1, 1, 0, 0, 0}, {35, 1, 0, 1, 0, 0}, {63, 1, 0, 0, 1, 0},
        {64, 1, 0, 0, 1, 1}, {64, 0, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(set_int(r.name, r.value), 0);
        int v;
        get_int(29, &v);
        EXPECT_EQ(v, r.want29) << r.name;
        get_int(35, &v);
        EXPECT_EQ(v, r.want35) << r.name;
        get_int(63, &v);
        EXPECT_EQ(v, r.want63) << r.name;
        get_int(64, &v);
        EXPECT_EQ(v, r.want64) << r.name;
    }
    // The last row switched the options off, yet the count stays up because the sock's own stamp
    // flag is still set.
    EXPECT_EQ(static_key_count(&netstamp_needed_key), users + 1) << "network stamps switched on once";
    EXPECT_EQ(set_int(65, 0x8), 0);
    EXPECT_TRUE(sock_flag(sk, SOCK_TSTAMP_NEW));
    EXPECT_EQ(static_key_count(&netstamp_needed_key), users + 1) << "already on through the stamp flag";
    int v;
    // Options 65 and 37 share one flags word, so what 65 set can be read through 37.
    EXPECT_EQ(get_int(37, &v), 0);
    EXPECT_EQ(v, 0x8);
    // Resetting the bit by hand does not touch the key. That leaves the 0x8 flag as the last
    // holder, and clearing it through option 37 lowers the count.
    sock_reset_flag(sk, SOCK_TIMESTAMP);
    EXPECT_EQ(set_int(37, 0), 0);
    EXPECT_EQ(static_key_count(&netstamp_needed_key), users) << "off when neither flag is left";
}

TEST_F(SockOptTest, kernel_setters)
{
    sock_set_reuseaddr(sk);
    sock_set_reuseport(sk);
    sock_no_linger(sk);
    sock_set_priority(sk, 9);
    sock_set_keepalive(sk);
    // A negative size ends at the floor of 2240 here, unlike option 8, where -1 is raised to the
    // sysctl limit.
    sock_set_rcvbuf(sk, -5);
    sock_set_mark(sk, 3);
    EXPECT_EQ(sk->sk_reuse, 1);
    EXPECT_EQ(sk->sk_reuseport, 1);
    EXPECT_TRUE(sock_flag(sk, SOCK_LINGER));
    // Linger switched on with no time at all, which differs from linger switched off.
    EXPECT_EQ(sk->sk_lingertime, 0ul);
    EXPECT_EQ(sk->sk_priority, 9u);
    EXPECT_TRUE(sock_flag(sk, SOCK_KEEPOPEN));
    EXPECT_EQ(keepalives, 1);
    EXPECT_EQ(sk->sk_rcvbuf, 2240);
    EXPECT_EQ(sk->sk_mark, 3u);
    struct {
        s64 secs;
        long want;
    } rows[] = {{0, 0x7FFFFFFF}, {2, 200}, {21474835, 0x7FFFFFFF}};
    for (auto &r : rows) {
        sock_set_sndtimeo(sk, r.secs);
        EXPECT_EQ(sk->sk_sndtimeo, r.want) << r.secs;
    }
    EXPECT_EQ(sock_bindtoindex(sk, 2, true), 0);
    EXPECT_EQ(sk->sk_bound_dev_if, 2);
    // The bind was asked to take the sock lock itself, so it must have given it back by now.
    EXPECT_FALSE(sock_owned_by_user(sk));
}

TEST_F(SockOptTest, send_control_messages_override_the_cookie)
{
    // A header is 12 bytes, so length 16 carries a 4-byte value and 20 an 8-byte one. For type 37,
    // 0x302 meets the cookie's 0x11: bit 0x1 is a request bit and is dropped, 0x10 stays, and the
    // result is 0x312. Type 65 refuses 0x8 although the socket option of that number takes it.
    // Type 61 needs both the 8-byte value and the sock's transmit-time flag. Type 1 is accepted
    // without effect, while type 9 is refused.
    struct row {
        s32 type;
        u32 len;
        u64 value;
        bool cap, txtime;
        int err;
        u32 want_mark;
        u16 want_ts;
        u64 want_time;
    } rows[] = {
        {36, 16, 9, true, false, 0, 9, 0x11, 0},
        {36, 16, 9, false, false, -EPERM, 1, 0x11, 0},
        {36, 20, 9, true, false, -EINVAL, 1, 0x11, 0},
        {37, 16, 0x302, true, false, 0, 1, 0x312, 0},
        {65, 16, 0x8, true, false, -EINVAL, 1, 0x11, 0},
        {61, 20, 77, true, false, -EINVAL, 1, 0x11, 0},
        {61, 20, 77, true, true, 0, 1, 0x11, 77},
        {61, 16, 77, true, true, -EINVAL, 1, 0x11, 0},
        {1, 16, 5, true, false, 0, 1, 0x11, 0},
        {9, 16, 5, true, false, -EINVAL, 1, 0x11, 0},
    };
    for (const row &r : rows) {
        alignas(8) u8 buf[64] = {};
        cmsg_header h = {r.len, 1, r.type};
        memcpy(buf, &h, sizeof h);
        u32 v32 = (u32)r.value;
        if (r.type == 61)
            memcpy(buf + 12, &r.value, 8);
        else
            memcpy(buf + 12, &v32, 4);
        // a second, foreign-level message is skipped
        cmsg_header other = {12, 6, 99};
        // The next header starts at the aligned length. Its level is 6 instead of 1, so its type
        // of 99 must not cause an error.
        memcpy(buf + cmsg_align(r.len), &other, sizeof other);
        msg_header m{};
        m.msg_control = buf;
        m.msg_controllen = cmsg_align(r.len) + 12;
        // The cookie starts with time 0, mark 1 and flags 0x11, so a field a message does not
        // address can be seen to keep its value.
        send_cookie c = {0, 1, 0x11};
        seam_capable = r.cap;
        sock_valbool_flag(sk, SOCK_TXTIME, r.txtime);
        EXPECT_EQ(sock_cmsg_send(sk, &m, &c), r.err) << "type " << r.type;
        seam_capable = true;
        if (!r.err) {
            EXPECT_EQ(c.mark, r.want_mark) << r.type;
            EXPECT_EQ(c.tsflags, r.want_ts) << "transmit-request bits replaced, others kept " << r.type;
            EXPECT_EQ(c.transmit_time, r.want_time) << r.type;
        }
    }
    alignas(4) u8 bad[24] = {};
    // 11 is one less than the header itself, so walking on by that length would make no sense.
    // Below, 25 is one more than the 24 bytes supplied.
    cmsg_header h = {11, 1, 36};
    memcpy(bad, &h, sizeof h);
    msg_header m{};
    m.msg_control = bad;
    m.msg_controllen = sizeof bad;
    send_cookie c{};
    EXPECT_EQ(sock_cmsg_send(sk, &m, &c), -EINVAL) << "length 11";
    h.cmsg_len = 25;
    memcpy(bad, &h, sizeof h);
    EXPECT_EQ(sock_cmsg_send(sk, &m, &c), -EINVAL) << "past the buffer";
}

} // namespace
