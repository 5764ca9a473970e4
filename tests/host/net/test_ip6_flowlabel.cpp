// The flow-label manager: labels created and written back, who may share
// a label by its mode and owner, lifetimes on the tick counter with the
// collector, the room rule, the send-side lookups, options carried by a
// label and the option read.
#include <vector>
#include "path_test.h"
#include "ipv6_start.h"
#include "seam/seam.h"
#include "seam/seam_sched.h"
#include "seam/seam_pid.h"
#include <net/ipv6_flowlabel.h>
#include <net/ipv6_sock.h>
#include <net/ipv6.h>
#include <net/ipv6_opt.h>
#include <net/netns_ipv6.h>
#include <net/udp6.h>
#include <net/sock.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/pid.h>
#include <morvu/sched.h>

// Drives the flow-label option of IPv6 sockets through its set and read calls and checks the
// records, user counts and errors that result. Requests are built by one helper and passed to the
// option call by another, and a peek into the label table shows the effect. Two made-up processes
// stand in as current task, so ownership rules can be tried without real tasks. Time moves when a
// test advances the tick counter, and the collector runs when called. Teardown drops the labels,
// expires the records and expects an empty table, so a label leaked by one test fails there.
void cred_standin_ids_set(u32 euid, bool in_group0);
// Draws come from a fixed sequence while set (seam_keys.cpp).
extern bool seam_key_random;

namespace {

// The destination that req() puts in each request. It has to be neither unspecified nor
// IPv4-mapped, since both kinds are refused with -EINVAL, and the option read later compares its
// 16 bytes.
const in6_addr DST = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};

// A process of its own: a task with a thread-group pid.
struct fake_process {
    task_struct task{};
    signal_group sig{};
    // The pid must be attached first, because the thread-group slot is filled from
    // task.thread_pid. Credentials are borrowed from init_task, so two started processes have the
    // same user and differ by pid until a test changes one.
    void start(int nr)
    {
        task.cred = task.real_cred = init_task.cred;
        seam_task_pid_attach(&task, nr);
        sig.pids[PIDTYPE_TGID] = task.thread_pid;
        task.signal = &sig;
    }
    // The signal pointer is cleared before the pid is detached, so the task no longer leads to the
    // thread-group slot once its pid is given up.
    void stop()
    {
        task.signal = nullptr;
        seam_task_pid_detach(&task);
    }
};

class FlowLabel : public path_env {
public:
    static void SetUpTestSuite()
    {
        ipv6_net_host_start();
        seam_cred_caches_init();
    }
    // Gives sk_alloc the object size. It must cover a whole udp6_socket, as make() points pinet6
    // at the IPv6 part inside the same allocation.
    proto prot{};
    // Sockets handed out by make(). The fixture owns their references and puts them in TearDown,
    // so tests must not put them.
    std::vector<sock *> socks;
    fake_process proc_a, proc_b;
    task_struct *saved_task = nullptr;

    void SetUp() override
    {
        path_env::SetUp();
        seam_key_random = true;
        prot.obj_size = sizeof(udp6_socket);
        saved_task = seam_current_task;
        proc_a.start(4100);
        proc_b.start(4200);
        seam_current_task = &proc_a.task;
        // Consistency starts on and the stateless range off for each test. Both live in init_net
        // and outlast a test, so a test that changes them relies on this reset.
        ipv6_net(&init_net)->flowlabel_consistency = 1;
        ipv6_net(&init_net)->flowlabel_state_ranges = 0;
    }
    void TearDown() override
    {
        for (sock *sk : socks) {
            // Labels are dropped while the socket is still valid. Putting the socket first could
            // free the list this call walks.
            fl6_sock_drop_all(sk);
            sock_put(sk);
        }
        // Every lingering record expires.
        seam_jiffies_advance(1000 * HZ);
        // The 1000 seconds just advanced exceed the longest lifetime a test asks for, 200 seconds,
        // so a record that survives this pass still has a user.
        fl6_label_collect_now();
        seam_rcu_quiescent();
        EXPECT_EQ(fl6_label_count(), 0);
        // The saved task comes back before the two processes stop, so the current task never
        // points at one whose pid and signal data are gone.
        seam_current_task = saved_task;
        seam_capable = true;
        seam_key_random = false;
        proc_a.stop();
        proc_b.stop();
        path_env::TearDown();
    }

    // Builds a bare socket by hand instead of through the socket call. The protocol matters to the
    // reflect flag, which is accepted for 6 and refused for 17.
    sock *make(int protocol = 17)
    {
        sock *sk = sk_alloc(&init_net, 10, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, sk);
        sk->sk_type = protocol == 6 ? 1 : 2;
        sk->sk_protocol = (u16)protocol;
        inet_sk(sk)->pinet6 = inet6_sk_slot(sk);
        socks.push_back(sk);
        return sk;
    }

    // Takes the label in host order and stores it in network order. Linger and expiry are in
    // seconds and default to 6, the value that a shorter linger is raised to.
    static in6_flowlabel_req req(u32 label, u8 action, u8 share, u16 flags, u16 linger = 6, u16 expires = 6)
    {
        in6_flowlabel_req r = {};
        r.flr_dst = DST;
        r.flr_label = cpu_to_be32(label);
        r.flr_action = action;
        r.flr_share = share;
        r.flr_flags = flags;
        r.flr_linger = linger;
        r.flr_expires = expires;
        return r;
    }
    // The request is passed by pointer because a get writes the chosen label back into it. A
    // caller can shorten len to test a truncated request.
    static int set(sock *sk, in6_flowlabel_req *r, int len = (int)sizeof(in6_flowlabel_req))
    {
        return ip6_flowlabel_setopt(sk, sockopt_kernel(r), len);
    }
    // A new label of sk: its number, or the error as a negative value.
    static long get_new(sock *sk, u8 share, u32 label = 0, u16 linger = 6)
    {
        in6_flowlabel_req r = req(label, IPV6_FL_A_GET, share, IPV6_FL_F_CREATE, linger);
        // Errors are negative and labels positive, so one long carries both. Callers test for a
        // value above 0 before using it as a label.
        const int err = set(sk, &r);
        return err ? err : (long)be32_to_cpu(r.flr_label);
    }
    // Tells a released record from a missing one: 0 means the record still lingers in the table
    // without users, -1 means it is gone. The peek itself adds no user, as the exact counts in the
    // tests show.
    static int users(u32 label)
    {
        const ip6_fl_record *fl = fl6_label_peek(&init_net, cpu_to_be32(label));
        return fl ? atomic_read(&fl->users) : -1;
    }
};

TEST_F(FlowLabel, a_fresh_label_is_written_back_and_the_exclusive_flag_refuses_it_again)
{
    sock *sk = make();
    const long label = get_new(sk, IPV6_FL_S_EXCL);
    ASSERT_GT(label, 0);
    // With label 0 in the request the number is chosen for the caller. It must fit in 20 bits, so
    // nothing may remain above 0xfffff.
    EXPECT_EQ(label & ~0xfffffL, 0);
    EXPECT_EQ(users((u32)label), 1);
    EXPECT_EQ(fl6_label_count(), 1);

    in6_flowlabel_req again = req((u32)label, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE | IPV6_FL_F_EXCL);
    EXPECT_EQ(set(sk, &again), -EEXIST);
    EXPECT_EQ(users((u32)label), 1);

    in6_flowlabel_req put = req((u32)label + 1, IPV6_FL_A_PUT, 0, 0);
    EXPECT_EQ(set(sk, &put), -ESRCH);
    put.flr_label = cpu_to_be32((u32)label);
    EXPECT_EQ(set(sk, &put), 0);
    EXPECT_EQ(users((u32)label), 0);
    // The record still lingers in the table, yet a second put fails: the search goes through the
    // labels held by the socket, and this one was given up by the first put.
    EXPECT_EQ(set(sk, &put), -ESRCH);
}

TEST_F(FlowLabel, requests_are_refused_by_their_fields)
{
    sock *sk = make();
    // The full request is 32 bytes, so 31 is the longest one that is too short. The other rows
    // keep the length right and spoil one field or lack a label to act on.
    const struct {
        const char *what;
        in6_flowlabel_req r;
        int len, want;
    } cases[] = {
        {"a short request", req(0, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE), 31, -EINVAL},
        {"an unknown action", req(0, 3, IPV6_FL_S_ANY, IPV6_FL_F_CREATE), 32, -EINVAL},
        {"a label beyond 20 bits", req(0x100000, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE), 32, -EINVAL},
        {"an unknown share", req(0, IPV6_FL_A_GET, 7, IPV6_FL_F_CREATE), 32, -EINVAL},
        {"share 0 on a get", req(0, IPV6_FL_A_GET, IPV6_FL_S_NONE, IPV6_FL_F_CREATE), 32, -EINVAL},
        {"an unknown label without create", req(0x1234, IPV6_FL_A_GET, IPV6_FL_S_ANY, 0), 32, -ENOENT},
        {"renew of a label not held", req(0x1234, IPV6_FL_A_RENEW, IPV6_FL_S_ANY, 0), 32, -ESRCH},
        {"reflect put on UDP", req(0, IPV6_FL_A_PUT, 0, IPV6_FL_F_REFLECT), 32, -ENOPROTOOPT},
    };
    // Each row is copied because the option call takes a writable request and the table is const.
    for (auto c : cases)
        EXPECT_EQ(set(sk, &c.r, c.len), c.want) << c.what;

    in6_flowlabel_req any_dst = req(0, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
    any_dst.flr_dst = {};
    EXPECT_EQ(set(sk, &any_dst), -EINVAL) << "the unspecified destination";
    in6_flowlabel_req mapped = any_dst;
    // Bytes 10 and 11 set to 0xff after ten zero bytes make the IPv4-mapped prefix, here
    // ::ffff:0.0.0.1.
    mapped.flr_dst.s6_addr[10] = mapped.flr_dst.s6_addr[11] = 0xff;
    mapped.flr_dst.s6_addr[15] = 1;
    EXPECT_EQ(set(sk, &mapped), -EINVAL) << "an IPv4-mapped destination";

    ipv6_net(&init_net)->flowlabel_state_ranges = 1;
    // 0x80001 has bit 19 set, the top bit of a 20-bit label, which places it in the upper half.
    // That half is refused while state ranges are on, and the same request passes once they are
    // off.
    in6_flowlabel_req stateless = req(0x80001, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
    EXPECT_EQ(set(sk, &stateless), -ERANGE);
    ipv6_net(&init_net)->flowlabel_state_ranges = 0;
    EXPECT_EQ(set(sk, &stateless), 0) << "allowed with the stateless range off";
    EXPECT_EQ(fl6_label_count(), 1) << "refusals leave nothing behind";
    seam_rcu_quiescent();
}

TEST_F(FlowLabel, reflect_mode_needs_consistency_off_and_tcp)
{
    sock *udp = make(17), *tcp = make(6);
    in6_flowlabel_req r = req(0, IPV6_FL_A_GET, 0, IPV6_FL_F_REFLECT);
    seam_log_clear();
    // The TCP socket would otherwise qualify, so -EPERM here comes from the consistency setting
    // alone. With the setting off, the protocol decides between the two sockets.
    EXPECT_EQ(set(tcp, &r), -EPERM);
    EXPECT_NE(strstr(seam_log(), "Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable"), nullptr);
    ipv6_net(&init_net)->flowlabel_consistency = 0;
    EXPECT_EQ(set(udp, &r), -ENOPROTOOPT);
    EXPECT_EQ(set(tcp, &r), 0);
    EXPECT_TRUE(inet6_sk(tcp)->repflow);
    in6_flowlabel_req put = req(0, IPV6_FL_A_PUT, 0, IPV6_FL_F_REFLECT);
    EXPECT_EQ(set(tcp, &put), 0);
    EXPECT_FALSE(inet6_sk(tcp)->repflow);
    EXPECT_EQ(set(tcp, &put), -ESRCH) << "reflect already off";
}

// Share mode of the label x who asks to join it -> the answer.
TEST_F(FlowLabel, joining_follows_the_share_mode_and_the_owner)
{
    enum who { SAME_PROCESS, OTHER_PROCESS, OTHER_USER };
    // Each row makes a label with one share mode and lets a second socket ask for it. The asker's
    // own share must match too: a process-shared label asked for as S_ANY is refused even within
    // the same process.
    const struct {
        u8 share;
        who joiner;
        u8 join_share;
        u16 join_flags;
        int want;
    } cases[] = {
        {IPV6_FL_S_EXCL, SAME_PROCESS, IPV6_FL_S_EXCL, 0, -EPERM},
        {IPV6_FL_S_PROCESS, SAME_PROCESS, IPV6_FL_S_PROCESS, 0, 0},
        {IPV6_FL_S_PROCESS, OTHER_PROCESS, IPV6_FL_S_PROCESS, 0, -EPERM},
        {IPV6_FL_S_PROCESS, SAME_PROCESS, IPV6_FL_S_ANY, 0, -EPERM},
        {IPV6_FL_S_USER, OTHER_PROCESS, IPV6_FL_S_USER, 0, 0},
        {IPV6_FL_S_USER, OTHER_USER, IPV6_FL_S_USER, 0, -EPERM},
        {IPV6_FL_S_ANY, OTHER_USER, IPV6_FL_S_ANY, 0, 0},
        {IPV6_FL_S_ANY, OTHER_PROCESS, IPV6_FL_S_ANY, IPV6_FL_F_EXCL, -EEXIST},
    };
    u32 next = 0x100;
    for (const auto &c : cases) {
        seam_current_task = &proc_a.task;
        // A fresh number per row keeps rows apart, as the labels of earlier rows are still held by
        // their sockets until TearDown.
        const u32 label = next++;
        sock *owner = make(), *joiner = make();
        ASSERT_EQ(get_new(owner, c.share, label), (long)label);
        if (c.joiner != SAME_PROCESS)
            seam_current_task = &proc_b.task;
        // The task switch has to come first so that the new user id lands on proc_b and not on
        // proc_a, which owns the label.
        if (c.joiner == OTHER_USER)
            cred_standin_ids_set(1000, false);
        in6_flowlabel_req r = req(label, IPV6_FL_A_GET, c.join_share, IPV6_FL_F_CREATE | c.join_flags);
        EXPECT_EQ(set(joiner, &r), c.want) << "share " << (int)c.share << " joiner " << (int)c.joiner;
        // A successful join adds a second user to the same record; a refused one must leave the
        // owner's single user in place.
        EXPECT_EQ(users(label), c.want ? 1 : 2) << "share " << (int)c.share;
        // In the first row next is already 0x101, so one record is expected, and each later row
        // adds one more.
        EXPECT_EQ(fl6_label_count(), (int)(next - 0x100)) << "a join never adds a record";
        if (c.joiner == OTHER_USER) {
            // Puts the shared credentials and the capability back, so the next row that uses
            // proc_b starts as the same user again.
            proc_b.task.cred = proc_b.task.real_cred = init_task.cred;
            seam_capable = true;
        }
    }
    seam_rcu_quiescent();
}

TEST_F(FlowLabel, linger_is_raised_to_6_s_and_long_lifetimes_need_the_capability)
{
    sock *sk = make();
    // Asks for a linger of 5 seconds, one below the minimum, and succeeds: short values are
    // raised, not refused.
    const long label = get_new(sk, IPV6_FL_S_ANY, 0, 5);
    ASSERT_GT(label, 0);
    EXPECT_EQ(fl6_label_peek(&init_net, cpu_to_be32((u32)label))->linger, 6u * HZ);

    seam_capable = false;
    EXPECT_EQ(get_new(sk, IPV6_FL_S_ANY, 0, 200), -EPERM);
    // The linger of 6 is harmless here; the expiry of 151 seconds is what needs the capability.
    // After the renew succeeds the linger must still read 6, as the two lifetimes are kept apart.
    in6_flowlabel_req renew = req((u32)label, IPV6_FL_A_RENEW, IPV6_FL_S_ANY, 0, 6, 151);
    EXPECT_EQ(set(sk, &renew), -EPERM);
    seam_capable = true;
    EXPECT_EQ(set(sk, &renew), 0);
    EXPECT_EQ(fl6_label_peek(&init_net, cpu_to_be32((u32)label))->linger, 6u * HZ);
    const long big = get_new(sk, IPV6_FL_S_ANY, 0, 200);
    ASSERT_GT(big, 0);
    EXPECT_EQ(fl6_label_peek(&init_net, cpu_to_be32((u32)big))->linger, 200u * HZ);
}

TEST_F(FlowLabel, a_released_label_lingers_then_the_collector_frees_it)
{
    sock *sk = make();
    const long label = get_new(sk, IPV6_FL_S_EXCL);
    ASSERT_GT(label, 0);
    // Ten seconds is past the 6-second lifetime, so what keeps the record here is its one user.
    seam_jiffies_advance(10 * HZ);
    fl6_label_collect_now();
    EXPECT_EQ(users((u32)label), 1) << "a held label is never collected";

    in6_flowlabel_req put = req((u32)label, IPV6_FL_A_PUT, 0, 0);
    ASSERT_EQ(set(sk, &put), 0);
    // The linger counts from the put, not from the creation ten seconds earlier. At 6 * HZ - 1
    // ticks the record must remain, and the single tick added next ends it.
    seam_jiffies_advance(6 * HZ - 1);
    fl6_label_collect_now();
    EXPECT_EQ(users((u32)label), 0) << "still there one tick before its linger ends";
    seam_jiffies_advance(1);
    fl6_label_collect_now();
    EXPECT_EQ(users((u32)label), -1);
    EXPECT_EQ(fl6_label_count(), 0);

    // A renewed expiry keeps it past the linger.
    const long kept = get_new(sk, IPV6_FL_S_ANY);
    ASSERT_GT(kept, 0);
    // Renewed to 20 seconds and then put at the same tick, the record outlives its 6-second
    // linger: it is present at 19 seconds and gone at 20.
    in6_flowlabel_req renew = req((u32)kept, IPV6_FL_A_RENEW, IPV6_FL_S_ANY, 0, 6, 20);
    ASSERT_EQ(set(sk, &renew), 0);
    put.flr_label = cpu_to_be32((u32)kept);
    ASSERT_EQ(set(sk, &put), 0);
    seam_jiffies_advance(19 * HZ);
    fl6_label_collect_now();
    EXPECT_EQ(users((u32)kept), 0);
    seam_jiffies_advance(HZ);
    fl6_label_collect_now();
    EXPECT_EQ(users((u32)kept), -1);
}

TEST_F(FlowLabel, room_rule_refuses_holders_first_then_everyone)
{
    sock *holder = make(), *fresh = make();
    ASSERT_GT(get_new(holder, IPV6_FL_S_ANY), 0);
    seam_capable = false;
    // The count is passed in, so a crowded table needs no real labels. Out of 4096 places, 2047
    // used leave 2049 and a holder may add; 3000 leave 1096, enough for a socket without labels
    // but not for a holder; 3100 leave 996, too few for either.
    const struct {
        int count;
        sock *sk;
        int want;
    } cases[] = {
        {31, holder, 0},
        {2047, holder, 0},
        {3000, holder, -ENOBUFS},
        {3000, fresh, 0},
        {3100, fresh, -ENOBUFS},
        {4096, fresh, -ENOBUFS},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fl6_label_room_check(c.sk, c.count), c.want) << c.count << (c.sk == holder ? " holder" : " fresh");
    seam_capable = true;
    EXPECT_EQ(fl6_label_room_check(fresh, 3100), 0) << "the capability lifts the limit";
    EXPECT_EQ(fl6_label_room_check(fresh, 4096), -ENOBUFS) << "but not past a full table";
    // With the label made at the start this brings the holder to 32. The loop runs with the
    // capability on, so that the limits cannot stop it early.
    for (int i = 0; i < 31; i++)
        ASSERT_GT(get_new(holder, IPV6_FL_S_ANY), 0);
    seam_capable = false;
    EXPECT_EQ(fl6_label_room_check(holder, 100), -ENOBUFS) << "32 labels on one socket";
}

TEST_F(FlowLabel, sends_check_labels_only_while_restricting_ones_exist)
{
    sock *a = make(), *b = make();
    const long label = get_new(a, IPV6_FL_S_EXCL);
    ASSERT_GT(label, 0);
    ASSERT_GT(atomic_read(&ipv6_flowlabel_exclusive), 0);
    // 0x0ab00000 sets bits above the 20-bit label, as a real send does with its traffic class. The
    // lookup must mask them off and still find the record.
    ip6_fl_record *fl = fl6_sock_label_lookup(a, cpu_to_be32((u32)label | 0x0ab00000));
    ASSERT_FALSE(IS_ERR_OR_NULL(fl)) << "the class bits are not part of the label";
    // A found label comes back with a reference of its own, so the count goes from 1 to 2 until
    // the put.
    EXPECT_EQ(users((u32)label), 2);
    fl6_sock_label_put(fl);
    EXPECT_EQ(users((u32)label), 1);
    EXPECT_EQ(PTR_ERR(fl6_sock_label_lookup(b, cpu_to_be32((u32)label))), -ENOENT);

    fl6_sock_drop_all(a);
    EXPECT_EQ(users((u32)label), 0);
    // The record still lingers with 0 users, but the socket's list no longer leads to it.
    EXPECT_EQ(__fl6_sock_lookup(a, cpu_to_be32((u32)label)), nullptr);
    seam_jiffies_advance(7 * HZ);
    fl6_label_collect_now();
    // Seven seconds pass the linger, and the quiescent point lets deferred work finish before the
    // counter is read.
    seam_rcu_quiescent();
    EXPECT_EQ(atomic_read(&ipv6_flowlabel_exclusive), 0) << "the last restricting record is gone";
}

TEST_F(FlowLabel, a_label_carries_its_headers_into_sends)
{
    sock *sk = make();
    // The request and a hop-by-hop control message with 8 bytes of header.
    struct {
        in6_flowlabel_req r;
        u32 len;
        // The message length 20 is its own 12 bytes of fields plus the 8-byte header. In that
        // header the length byte 0 means 8 bytes in all, filled by a padding option of 2 + 4
        // bytes.
        s32 level, type;
        u8 hdr[8];
    } with_hbh = {req(0, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE), 20, 41, 54, {17, 0, 1, 4, 0, 0, 0, 0}};
    ASSERT_EQ(ip6_flowlabel_setopt(sk, sockopt_kernel(&with_hbh), (int)sizeof with_hbh), 0);
    const u32 label = be32_to_cpu(with_hbh.r.flr_label);
    const ip6_fl_record *rec = fl6_label_peek(&init_net, cpu_to_be32(label));
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(rec->opt, nullptr);
    EXPECT_EQ(rec->opt->opt_nflen, 8);
    ASSERT_NE(rec->opt->hopopt, nullptr);
    EXPECT_EQ(reinterpret_cast<const u8 *>(rec->opt->hopopt)[0], 17) << "the header was copied";

    auto with_dst = with_hbh;
    // The first call wrote its label into the request, so a clean one replaces it. What remains
    // different is the message type.
    with_dst.r = req(0, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
    with_dst.type = 59;
    EXPECT_EQ(ip6_flowlabel_setopt(sk, sockopt_kernel(&with_dst), (int)sizeof with_dst), -EINVAL)
        << "destination options after the routing header";

    ip6_fl_record *fl = __fl6_sock_lookup(sk, cpu_to_be32(label));
    ASSERT_NE(fl, nullptr);
    ipv6_opt_set space = {};
    EXPECT_EQ(fl6_merge_options(&space, fl, nullptr), fl->opt) << "no send options: the label's";
    ipv6_opt_set send = {};
    u8 dst1[8] = {17, 0, 1, 4, 0, 0, 0, 0};
    send.dst1opt = reinterpret_cast<decltype(send.dst1opt)>(dst1);
    send.opt_flen = 8;
    // The send side brings 8 bytes of destination options that count in opt_flen, while the
    // label's hop-by-hop header counts in opt_nflen. The merge takes each from its own source.
    send.tot_len = (int)sizeof(send);
    ipv6_opt_set *merged = fl6_merge_options(&space, fl, &send);
    EXPECT_EQ(merged, &space);
    // The merged set points at the label's header instead of copying it, so the reference in fl
    // must be held until the set is no longer used.
    EXPECT_EQ(merged->hopopt, fl->opt->hopopt);
    EXPECT_EQ(merged->dst1opt, send.dst1opt);
    EXPECT_EQ(merged->opt_nflen, 8);
    EXPECT_EQ(merged->opt_flen, 8);
    EXPECT_EQ(fl6_merge_options(&space, nullptr, &send)->hopopt, nullptr);
    fl6_sock_label_put(fl);
}

TEST_F(FlowLabel, the_option_read_reports_the_connected_label)
{
    sock *sk = make();
    const long label = get_new(sk, IPV6_FL_S_PROCESS, 0, 10);
    ASSERT_GT(label, 0);
    in6_flowlabel_req out = {};
    EXPECT_EQ(ip6_flowlabel_getopt(sk, &out, 0), -ENOENT) << "the socket does not send with it";
    // The label is joined to class bits 0x005 above it. The read matches on the low 20 bits and
    // reports the label without the class.
    inet6_sk(sk)->flow_label = cpu_to_be32(0x00500000u | (u32)label);
    ASSERT_EQ(ip6_flowlabel_getopt(sk, &out, 0), 0);
    EXPECT_EQ(be32_to_cpu(out.flr_label), (u32)label);
    EXPECT_EQ(out.flr_share, IPV6_FL_S_PROCESS);
    EXPECT_EQ(out.flr_linger, 10);
    // get_new left the requested expiry at 6, yet 10 is reported: a record does not expire sooner
    // than its linger. No ticks pass in this test, so the full value is still left.
    EXPECT_EQ(out.flr_expires, 10);
    EXPECT_EQ(memcmp(&out.flr_dst, &DST, 16), 0);

    // Put of the label in use clears its bits and keeps the class.
    in6_flowlabel_req put = req((u32)label, IPV6_FL_A_PUT, 0, 0);
    ASSERT_EQ(set(sk, &put), 0);
    EXPECT_EQ(be32_to_cpu(inet6_sk(sk)->flow_label), 0x00500000u);
    // The remote read takes the label from the last received flow word, not from a record:
    // 0x6abcdef1 keeps its low 20 bits, 0xcdef1.
    inet6_sk(sk)->rcv_flowinfo = cpu_to_be32(0x6abcdef1u);
    ASSERT_EQ(ip6_flowlabel_getopt(sk, &out, IPV6_FL_F_REMOTE), 0);
    EXPECT_EQ(be32_to_cpu(out.flr_label), 0xcdef1u);
}

} // namespace
