// Network name spaces on the host: the order per-name-space callbacks run
// in on creation, failure and batched cleanup, private-area slots, peer ids
// and the cookie, with fake records that log every call.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam_workqueue.h"
#include "seam/seam_rtnl.h"
#include "seam/seam_sched.h"
#include "seam/seam_pid.h"
#include "support/skb_caches.h"
#include "net_start.h"
#include <net/net_namespace.h>
#include <morvu/nsproxy.h>
#include <morvu/key.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <net/sock.h>

namespace {

// Creates and drops network name spaces through the kernel calls, then checks callback order,
// private slots, peer ids and netlink answers. Fake pernet records append to `calls`, naming a
// name space by its letter in `tracked`, so a whole sequence compares as a list of strings.
// Dropping the last reference only queues teardown; the test then calls seam_workqueue_run() to
// carry it out and checks how many works ran. The netlink tests feed hand-built requests to the
// registered handlers and read the answers from seam_rtnl_log. Records live on the test's stack or
// in its locals, so each registered one is unregistered before its test ends.
std::vector<std::string> calls;
// Index is the letter: entry 0 is A, entry 1 is B. An entry is null from the start of a creation
// until note_new() fills it in.
std::vector<net_namespace *> tracked;
// Number N of the record whose init is to fail with -ENOMEM; -1 matches no record. SetUp() resets
// it, so a failure set by one test does not reach the next.
int fail_init_of = -1;

// Letter of a tracked name space, or "?" for one the test did not create, such as init_net. The
// recorders use "?" as the sign to log nothing.
std::string tag(net_namespace *ns)
{
    for (size_t i = 0; i < tracked.size(); i++)
        if (tracked[i] == ns)
            return std::string(1, char('A' + i));
    return "?";
}

// Logs before it decides the result, so a failing init still shows up in `calls`. An untracked
// name space succeeds even when N is the failing record, which lets a registration get past
// init_net and fail in A.
template <int N> int rec_init(net_namespace *ns)
{
    if (tag(ns) == "?")
        return 0;
    calls.push_back("init" + std::to_string(N) + tag(ns));
    return N == fail_init_of ? -ENOMEM : 0;
}
template <int N> void rec_pre_exit(net_namespace *ns)
{
    if (tag(ns) != "?")
        calls.push_back("pre" + std::to_string(N) + tag(ns));
}
template <int N> void rec_exit(net_namespace *ns)
{
    if (tag(ns) != "?")
        calls.push_back("exit" + std::to_string(N) + tag(ns));
}
// Counts only tracked name spaces on the dying list, giving "batch2:2" when A and B go together
// under record 2. A batch with none of them logs nothing, so undoing init_net leaves no trace.
template <int N> void rec_batch(list_head *l)
{
    int n = 0;
    net_namespace *ns;
    list_for_each_entry(ns, l, exit_list)
        n += tag(ns) != "?";
    if (n)
        calls.push_back("batch" + std::to_string(N) + ":" + std::to_string(n));
}

// A record with all four callbacks logging under N. It sets no id or size; a test that wants a
// private area adds them.
template <int N> pernet_ops make_rec()
{
    pernet_ops o;
    o.init = rec_init<N>;
    o.pre_exit = rec_pre_exit<N>;
    o.exit = rec_exit<N>;
    o.exit_batch = rec_batch<N>;
    return o;
}

struct NetNs : ::testing::Test {
    static void SetUpTestSuite()
    {
        // Guards against a second run of the suite set-up in one process: the host start and the
        // registration of `noter` stay in force and must happen once.
        static bool started;
        if (!started) {
            net_host_start();
            // The first record of every test notes the new name space.
            EXPECT_EQ(register_pernet_subsys(&noter), 0);
            started = true;
        }
        // The image sets the per-user limits at start-up.
        init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 64;
    }
    void SetUp() override
    {
        calls.clear();
        tracked.clear();
        fail_init_of = -1;
    }
    // A new name space, tracked under the next letter before its inits run.
    net_namespace *create()
    {
        tracked.push_back(nullptr);
        size_t slot = tracked.size() - 1;
        // The inits see the record before it is returned: track by address
        // as soon as it exists, through a first record that notes it.
        pending = slot;
        net_namespace *ns = net_namespace_copy(CLONE_NEWNET, &init_user_ns, &init_net);
        if (!IS_ERR(ns))
            tracked[slot] = ns;
        return ns;
    }
    // Index in `tracked` that note_new() fills during the creation under way.
    static size_t pending;
    // Being registered ahead of the tests' own records, it runs before their inits and gives tag()
    // a letter to find. The empty check covers its own registration, when no test has reserved a
    // slot; the null check keeps an entry already filled from being overwritten.
    static int note_new(net_namespace *ns)
    {
        if (ns != &init_net && !tracked.empty() && !tracked[pending])
            tracked[pending] = ns;
        return 0;
    }
    static pernet_ops noter;
};
size_t NetNs::pending;
pernet_ops NetNs::noter = [] {
    pernet_ops o;
    o.init = note_new;
    return o;
}();

TEST_F(NetNs, init_net_cookie_is_one_and_new_cookies_differ)
{
    EXPECT_EQ(net_namespace_cookie(&init_net), 1u);
    EXPECT_EQ(init_net.somaxconn, 4096);
    EXPECT_NE(init_net.ns.inum, 0u);
    net_namespace *a = create();
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(a->somaxconn, 4096);
    EXPECT_NE(a->ns.inum, init_net.ns.inum);
    // The second read below must give the same value: a cookie stays with its name space once
    // handed out.
    u64 c = net_namespace_cookie(a);
    EXPECT_GT(c, 1u);
    EXPECT_EQ(net_namespace_cookie(a), c);
    put_net(a);
    EXPECT_EQ(seam_workqueue_run(), 1u);
}

// Each name space tags its own keys; teardown marks the tag removed and
// gives up the name space's reference, so a key still holding it sees it.
TEST_F(NetNs, a_new_name_space_owns_a_key_domain_tag_removed_at_teardown)
{
    ASSERT_NE(init_net.key_domain, nullptr);
    net_namespace *a = create();
    ASSERT_FALSE(IS_ERR(a));
    key_domain_tag *tag = a->key_domain;
    ASSERT_NE(tag, nullptr);
    EXPECT_NE(tag, init_net.key_domain);
    // One reference, the name space's own. The extra one taken below makes it 2, teardown drops it
    // to 1, and the tag is still there to be read afterwards.
    EXPECT_EQ(refcount_read(&tag->usage), 1);
    EXPECT_FALSE(tag->removed);
    refcount_inc(&tag->usage); // as a key of the name space would
    put_net(a);
    // At least one rather than exactly one, since removing the tag can queue a further work
    // besides the teardown.
    EXPECT_GE(seam_workqueue_run(), 1u);
    EXPECT_TRUE(tag->removed);
    EXPECT_EQ(refcount_read(&tag->usage), 1);
    EXPECT_FALSE(init_net.key_domain->removed);
    // Gives back the reference taken for the pretended key, the last one on the tag.
    key_domain_tag_put(tag);
    seam_workqueue_run(); // the link-reaping pass the removal asked for
}

TEST_F(NetNs, subsystem_after_device_runs_first_on_creation_and_exits_last)
{
    pernet_ops dev = make_rec<1>(), sub = make_rec<2>();
    // The device is registered first on purpose: the subsystem must still be initialised before
    // it, so the order comes from the kind of record and not from the time of registration.
    ASSERT_EQ(register_pernet_device(&dev), 0);
    ASSERT_EQ(register_pernet_subsys(&sub), 0);
    net_namespace *a = create();
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(calls, (std::vector<std::string>{"init2A", "init1A"}));
    calls.clear();
    put_net(a);
    EXPECT_EQ(seam_workqueue_run(), 1u);
    // Teardown goes through the records in reverse twice: once for the pre_exit calls, then once
    // more with exit and exit_batch together for each record.
    EXPECT_EQ(calls, (std::vector<std::string>{"pre1A", "pre2A", "exit1A", "batch1:1", "exit2A", "batch2:1"}));
    unregister_pernet_subsys(&sub);
    unregister_pernet_device(&dev);
}

TEST_F(NetNs, two_dying_name_spaces_share_one_run_with_every_pre_exit_before_any_exit)
{
    pernet_ops r1 = make_rec<1>(), r2 = make_rec<2>();
    ASSERT_EQ(register_pernet_subsys(&r1), 0);
    ASSERT_EQ(register_pernet_subsys(&r2), 0);
    net_namespace *a = create();
    net_namespace *b = create();
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    calls.clear();
    put_net(a);
    put_net(b);
    // Queued once: one worker run tears both down.
    EXPECT_EQ(seam_workqueue_run(), 1u);
    // Two records and two name spaces give 4 pre_exit calls, 4 exits and 2 batches. The order of A
    // and B within one record is left open, so the checks below look at positions and prefixes.
    ASSERT_EQ(calls.size(), 10u);
    std::vector<std::string> pre(calls.begin(), calls.begin() + 4);
    for (const char *want : {"pre1A", "pre1B", "pre2A", "pre2B"})
        EXPECT_NE(std::find(pre.begin(), pre.end(), want), pre.end()) << want;
    // Entries 0 and 2 open the two pairs of pre_exit calls, which pins record 2 ahead of record 1
    // without saying whether A or B comes first.
    EXPECT_TRUE(calls[0].rfind("pre2", 0) == 0 && calls[2].rfind("pre1", 0) == 0);
    // The exit entries are compared with themselves here, so only the two batch entries are really
    // tested; the prefixes of the exits are checked next.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.end()),
              (std::vector<std::string>{calls[4], calls[5], "batch2:2", calls[7], calls[8], "batch1:2"}));
    EXPECT_TRUE(calls[4].rfind("exit2", 0) == 0 && calls[5].rfind("exit2", 0) == 0);
    EXPECT_TRUE(calls[7].rfind("exit1", 0) == 0 && calls[8].rfind("exit1", 0) == 0);
    unregister_pernet_subsys(&r2);
    unregister_pernet_subsys(&r1);
}

TEST_F(NetNs, init_failing_in_the_third_of_five_undoes_two_then_one_and_never_links)
{
    pernet_ops r[5] = {make_rec<1>(), make_rec<2>(), make_rec<3>(), make_rec<4>(), make_rec<5>()};
    for (auto &o : r)
        ASSERT_EQ(register_pernet_subsys(&o), 0);
    // Record 3 fails, so 4 and 5 are not reached, and 3 itself gets no pre_exit or exit because
    // its init did not succeed.
    fail_init_of = 3;
    size_t before = 0;
    net_namespace *ns;
    list_for_each_entry(ns, &net_namespace_list, list)
        before++;
    net_namespace *a = create();
    EXPECT_EQ(a, ERR_PTR<net_namespace>(-ENOMEM));
    EXPECT_EQ(calls, (std::vector<std::string>{"init1A", "init2A", "init3A", "pre2A", "pre1A", "exit2A", "batch2:1",
                                               "exit1A", "batch1:1"}));
    size_t after = 0;
    list_for_each_entry(ns, &net_namespace_list, list)
        after++;
    EXPECT_EQ(after, before);
    // The undo ran inside the failed creation, so no teardown work was queued.
    EXPECT_EQ(seam_workqueue_run(), 0u);
    for (int i = 4; i >= 0; i--)
        unregister_pernet_subsys(&r[i]);
}

TEST_F(NetNs, a_failed_registration_undoes_the_name_spaces_it_reached)
{
    net_namespace *a = create();
    ASSERT_FALSE(IS_ERR(a));
    calls.clear();
    // Fails in A after succeeding in init_net (not logged): A is not undone,
    // init_net is (its exit is not logged either), and nothing stays linked.
    pernet_ops bad = make_rec<7>();
    // Set only after A exists, and matched by N, so just the registration of record 7 is affected.
    fail_init_of = 7;
    EXPECT_EQ(register_pernet_subsys(&bad), -ENOMEM);
    EXPECT_EQ(calls, (std::vector<std::string>{"init7A"}));
    calls.clear();
    put_net(a);
    EXPECT_EQ(seam_workqueue_run(), 1u);
    EXPECT_TRUE(calls.empty()); // the removed record's exit never runs
}

// Registration writes each record's slot id through its `id` pointer into this array.
unsigned int slot_ids[12];
int slot_init(net_namespace *) { return 0; }

TEST_F(NetNs, slot_id_growth_replaces_an_old_array_and_copies_slots_three_up)
{
    net_namespace *a = create();
    ASSERT_FALSE(IS_ERR(a));
    // Length of A's pointer array before any of the test's slots; an id at or past it cannot fit
    // and forces a larger array.
    unsigned int old_len = a->gen->s.len;
    std::vector<pernet_ops> recs(12);
    unsigned int n = 0;
    // Registers until one id falls outside the old array, then stops with n at that record. With
    // an old length of 9 and ids from 7 up, ids 7 and 8 fit, 9 does not, and n ends at 2 with
    // three records registered.
    for (; n < 12; n++) {
        recs[n].init = slot_init;
        recs[n].id = &slot_ids[n];
        recs[n].size = 8;
        ASSERT_EQ(register_pernet_subsys(&recs[n]), 0);
        EXPECT_GE(slot_ids[n], NET_PRIVATE_FIRST);
        if (slot_ids[n] >= old_len)
            break;
    }
    // If no id had crossed the old length, n would be 12, one past the end of both arrays used
    // below.
    ASSERT_LT(n, 12u);
    EXPECT_EQ(pernet_slot_count, slot_ids[n] + 1);
    EXPECT_EQ(a->gen->s.len, pernet_slot_count);
    // Covers both the areas set up before the growth, whose pointers must have been carried over,
    // and the one that caused it.
    for (unsigned int i = 0; i <= n; i++)
        EXPECT_NE(net_generic(a, slot_ids[i]), nullptr) << i;
    // A new name space gets an array with room for every slot.
    net_namespace *b = create();
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(b->gen->s.len, pernet_slot_count);
    EXPECT_NE(net_generic(b, slot_ids[n]), nullptr);
    put_net(a);
    put_net(b);
    EXPECT_EQ(seam_workqueue_run(), 1u);
    // The cast keeps the countdown signed, so it can pass 0 and stop.
    for (int i = (int)n; i >= 0; i--)
        unregister_pernet_subsys(&recs[i]);
}

TEST_F(NetNs, an_unregistered_subsystem_forgets_its_id_before_the_next_one_takes_it)
{
    // Callers test their id for "registered"; the freed id goes to the
    // next registration, whose area a stale copy would read.
    unsigned int first_id = 0, second_id = 0;
    pernet_ops first{}, second{};
    first.init = slot_init;
    first.id = &first_id;
    first.size = 8;
    second.init = slot_init;
    second.id = &second_id;
    // A different size from the first record's, so an id left over from it would lead to an area
    // of another layout.
    second.size = 64;
    ASSERT_EQ(register_pernet_subsys(&first), 0);
    // Saved now, because unregistering sets first_id back to 0.
    const unsigned int taken = first_id;
    unregister_pernet_subsys(&first);
    EXPECT_EQ(first_id, 0u);
    ASSERT_EQ(register_pernet_subsys(&second), 0);
    EXPECT_EQ(second_id, taken) << "lowest free id reused";
    unregister_pernet_subsys(&second);
    EXPECT_EQ(second_id, 0u);
    // A failed registration leaves no id either.
    net_namespace *a = create();
    ASSERT_FALSE(IS_ERR(a));
    pernet_ops bad = make_rec<7>();
    unsigned int bad_id = 0;
    bad.id = &bad_id;
    bad.size = 8;
    // init_net accepts record 7 and A refuses it, so the id has already been in use when the
    // registration is undone.
    fail_init_of = 7;
    EXPECT_EQ(register_pernet_subsys(&bad), -ENOMEM);
    EXPECT_EQ(bad_id, 0u);
    put_net(a);
    EXPECT_EQ(seam_workqueue_run(), 1u);
}

// The id and type of a kept namespace-id message.
int sent_id(const seam_rtnl_sent &m)
{
    s32 id;
    memcpy(&id, m.bytes + NLMSG_HDRLEN + 4 + 4, 4);
    return id;
}
int sent_type(const seam_rtnl_sent &m)
{
    nlmsghdr h;
    memcpy(&h, m.bytes, sizeof h);
    return h.nlmsg_type;
}

// The namespace-id messages among those kept; each name space's "lo"
// announces itself too.
std::vector<const seam_rtnl_sent *> nsid_messages()
{
    std::vector<const seam_rtnl_sent *> v;
    for (int i = 0; i < seam_rtnl_sent_count; i++)
        if (sent_type(seam_rtnl_log[i]) >= 88 && sent_type(seam_rtnl_log[i]) <= 90)
            v.push_back(&seam_rtnl_log[i]);
    return v;
}

TEST_F(NetNs, peer_ids_are_lowest_free_and_a_dying_peer_is_announced_removed)
{
    net_namespace *a = create();
    net_namespace *b = create();
    net_namespace *c = create();
    ASSERT_FALSE(IS_ERR(a) || IS_ERR(b) || IS_ERR(c));
    // Creating the name spaces may already have logged messages; from here the count covers only
    // the id calls.
    seam_rtnl_sent_count = 0;
    EXPECT_EQ(peernet2id(a, b), -1);
    // Asking twice for B gives 0 both times and announces it once. With C's new id 1 that makes
    // two messages for three calls.
    EXPECT_EQ(peernet2id_alloc(a, b, GFP_KERNEL), 0);
    EXPECT_EQ(peernet2id_alloc(a, b, GFP_KERNEL), 0);
    EXPECT_EQ(peernet2id_alloc(a, c, GFP_KERNEL), 1);
    EXPECT_TRUE(peernet_id_exists(a, b));
    ASSERT_EQ(seam_rtnl_sent_count, 2);
    EXPECT_EQ(sent_type(seam_rtnl_log[0]), 88);
    EXPECT_EQ(seam_rtnl_log[0].group, 28u);
    // 16 bytes of netlink header, 4 of general header and 8 for one attribute.
    EXPECT_EQ(seam_rtnl_log[0].len, 28u);
    EXPECT_EQ(sent_id(seam_rtnl_log[1]), 1);
    // A successful lookup hands out a reference, which has to be put or C would outlive the test's
    // own put.
    net_namespace *got = get_net_ns_by_nsid(a, 1);
    EXPECT_EQ(got, c);
    put_net(got);
    EXPECT_EQ(get_net_ns_by_nsid(a, -1), nullptr);
    EXPECT_EQ(get_net_ns_by_nsid(a, 7), nullptr);
    seam_rtnl_sent_count = 0;
    // B's count is now zero but its teardown has not run, the window in which a new id must be
    // refused.
    put_net(b);
    // A dying peer gets no new id.
    EXPECT_EQ(peernet2id_alloc(c, b, GFP_KERNEL), -1);
    EXPECT_EQ(seam_workqueue_run(), 1u);
    const auto removed = nsid_messages();
    // Only A had an id for B; C's request was turned down, so it has nothing to announce.
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]->ns, a);
    EXPECT_EQ(sent_type(*removed[0]), 89);
    EXPECT_EQ(sent_id(*removed[0]), 0);
    EXPECT_EQ(peernet2id(a, c), 1);
    put_net(a);
    put_net(c);
    EXPECT_EQ(seam_workqueue_run(), 1u);
}

// A request from a netlink sock of name space `ns`, port 77.
struct nsid_request {
    sock sk{};
    skbuff *skb;
    alignas(4) u8 buf[128] = {};
    // Starts behind the 16-byte header and 4 zero bytes of general header, where the first
    // attribute goes.
    unsigned int len = NLMSG_HDRLEN + 4;
    netlink_ack_info ack{};
    explicit nsid_request(net_namespace *ns, int type = 88)
    {
        sk.sk_net = ns;
        skb = alloc_skb(0, GFP_KERNEL);
        skb->sk = &sk;
        netlink_cb(skb)->portid = 77;
        nlmsghdr h = {0, (u16)type, 0, 9, 77};
        memcpy(buf, &h, sizeof h);
    }
    ~nsid_request()
    {
        // The sock is a member of this struct, so the buffer must let go of it before it is freed.
        skb->sk = nullptr;
        kfree_skb(skb);
    }
    // Each attribute takes 8 bytes, 4 of header and 4 of value, so attr(1, 5).attr(2, 4242) moves
    // len from 20 to 28 to 36. The buffer has room for 13 of them.
    nsid_request &attr(u16 type, s32 value)
    {
        netlink_attribute a = {8, type};
        memcpy(buf + len, &a, 4);
        memcpy(buf + len + 4, &value, 4);
        len += 8;
        return *this;
    }
    // A nonzero total replaces the real length, which lets a test declare a message too short. It
    // must be called again after attr(), since the length in the header is written only here.
    nlmsghdr *hdr(unsigned int total = 0)
    {
        auto *h = reinterpret_cast<nlmsghdr *>(buf);
        h->nlmsg_len = total ? total : len;
        return h;
    }
    // Clears the message count first, so seam_rtnl_log[0] is the first message this request
    // caused. The handler is looked up by the type in the header, and its result is returned
    // unchanged.
    int run(unsigned int total = 0)
    {
        seam_rtnl_sent_count = 0;
        auto fn = seam_rtnl_doit(0, reinterpret_cast<nlmsghdr *>(buf)->nlmsg_type);
        return fn(skb, hdr(total), &ack);
    }
};

// A task with pid nr in name space ns, so requests can name ns by pid.
struct pid_in_ns {
    // Keeps the plain pointer and takes no reference on ns, so the reference counts checked at the
    // end of a test are not raised by it. The attached task is a member, so the object has to stay
    // in place until its destructor detaches it.
    task_struct task = {};
    nsproxy set = {};
    pid_in_ns(int nr, net_namespace *ns)
    {
        set.net_ns = ns;
        task.ns_proxy = &set;
        seam_task_pid_attach(&task, nr);
    }
    ~pid_in_ns() { seam_task_pid_detach(&task); }
};

TEST_F(NetNs, new_id_requests_check_header_rights_and_taken_ids)
{
    net_namespace *a = create();
    net_namespace *b = create();
    net_namespace *c = create();
    ASSERT_FALSE(IS_ERR(a) || IS_ERR(b) || IS_ERR(c));
    pid_in_ns pb(4242, b), pc(4243, c);
    {
        nsid_request r(a);
        // 16 bytes is the netlink header alone, without the general header that must follow.
        EXPECT_EQ(r.run(16), -EINVAL);
        EXPECT_STREQ(r.ack.msg, "Invalid header length");
    }
    {
        nsid_request r(a);
        // One byte more is enough to pass the length check, so the request gets as far as looking
        // for the id attribute.
        EXPECT_EQ(r.run(17), -EINVAL);
        EXPECT_STREQ(r.ack.msg, "nsid is missing");
    }
    {
        nsid_request r(a);
        r.attr(1, 5);
        EXPECT_EQ(r.run(), -EINVAL);
        EXPECT_STREQ(r.ack.msg, "Peer netns reference is missing");
    }
    {
        nsid_request r(a);
        // No task was attached under pid 999, so the peer is named but cannot be found.
        r.attr(1, 5).attr(2, 999);
        EXPECT_EQ(r.run(), -ESRCH);
        EXPECT_STREQ(r.ack.msg, "Peer netns reference is invalid");
    }
    {
        // Unprivileged: refused before anything is assigned.
        seam_capable = false;
        nsid_request r(a);
        r.attr(1, 5).attr(2, 4242);
        EXPECT_EQ(r.run(), -EPERM);
        seam_capable = true;
        EXPECT_EQ(peernet2id(a, b), -1);
    }
    {
        nsid_request r(a);
        r.attr(1, 5).attr(2, 4242);
        EXPECT_EQ(r.run(), 0);
        EXPECT_EQ(peernet2id(a, b), 5);
        ASSERT_EQ(seam_rtnl_sent_count, 1);
        // The announcement carries the port of the requester.
        EXPECT_EQ(seam_rtnl_log[0].pid, 77u);
        EXPECT_EQ(sent_id(seam_rtnl_log[0]), 5);
    }
    {
        nsid_request r(a);
        // Id 5 went to B above, so C cannot have it and stays without an id.
        r.attr(1, 5).attr(2, 4243);
        EXPECT_EQ(r.run(), -EEXIST);
        EXPECT_STREQ(r.ack.msg, "The specified nsid is already used");
        EXPECT_EQ(peernet2id(a, c), -1);
    }
    {
        nsid_request r(a);
        // Id 9 is free, but B already has 5, and a peer keeps a single id.
        r.attr(1, 9).attr(2, 4242);
        EXPECT_EQ(r.run(), -EEXIST);
        EXPECT_STREQ(r.ack.msg, "Peer netns already has a nsid assigned");
    }
    {
        nsid_request r(a);
        // A negative id leaves the choice to the kernel, which takes the lowest free one: 0, since
        // only 5 is in use.
        r.attr(1, -1).attr(2, 4243);
        EXPECT_EQ(r.run(), 0);
        EXPECT_EQ(peernet2id(a, c), 0);
    }
    // No reference is left behind by any of them.
    EXPECT_EQ(refcount_read(&b->count), 1);
    EXPECT_EQ(refcount_read(&c->count), 1);
    put_net(a);
    put_net(b);
    put_net(c);
    EXPECT_EQ(seam_workqueue_run(), 1u);
}

TEST_F(NetNs, get_id_requests_answer_the_id_and_strict_ones_refuse_the_current_id)
{
    net_namespace *a = create();
    net_namespace *b = create();
    net_namespace *d = create();
    ASSERT_FALSE(IS_ERR(a) || IS_ERR(b) || IS_ERR(d));
    pid_in_ns pb(4242, b), pd(4244, d);
    ASSERT_EQ(peernet2id_alloc(a, b, GFP_KERNEL), 0);
    ASSERT_EQ(peernet2id_alloc(a, b, GFP_KERNEL), 0);
    // The same request is sent both ways: strict checking refuses attribute 5, while the lenient
    // pass answers with B's id 0 despite it.
    for (bool strict : {true, false}) {
        seam_rtnl_strict = strict;
        nsid_request r(a, 90);
        r.attr(2, 4242).attr(5, 3);
        if (strict) {
            EXPECT_EQ(r.run(), -EINVAL);
            EXPECT_STREQ(r.ack.msg, "Unsupported attribute in peer netns getid request");
        } else {
            EXPECT_EQ(r.run(), 0);
            ASSERT_EQ(seam_rtnl_sent_count, 1);
            EXPECT_EQ(seam_rtnl_log[0].kind, 1);
            EXPECT_EQ(seam_rtnl_log[0].pid, 77u);
            EXPECT_EQ(sent_type(seam_rtnl_log[0]), 88);
            EXPECT_EQ(sent_id(seam_rtnl_log[0]), 0);
        }
    }
    // The switch is global, so it is set explicitly for the requests that follow.
    seam_rtnl_strict = false;
    {
        nsid_request r(a, 90);
        r.attr(2, 4244);
        EXPECT_EQ(r.run(), 0);
        // D exists but A has no id for it. That is a successful answer carrying -1, unlike the
        // unknown id 6 below, which is an error.
        EXPECT_EQ(sent_id(seam_rtnl_log[0]), -1);
    }
    {
        nsid_request r(a, 90);
        r.attr(1, 0);
        EXPECT_EQ(r.run(), 0);
        EXPECT_EQ(sent_id(seam_rtnl_log[0]), 0);
        nsid_request missing(a, 90);
        missing.attr(1, 6);
        EXPECT_EQ(missing.run(), -ENOENT);
        EXPECT_STREQ(missing.ack.msg, "Peer netns reference is invalid");
    }
    {
        // A target the requester knows no id for.
        nsid_request r(a, 90);
        // Attribute 4 names the target by an id as A knows it, and A has given out only id 0, so 3
        // leads nowhere.
        r.attr(2, 4242).attr(4, 3);
        EXPECT_EQ(r.run(), -EINVAL);
        EXPECT_STREQ(r.ack.msg, "Target netns reference is invalid");
    }
    EXPECT_EQ(refcount_read(&b->count), 1);
    EXPECT_EQ(refcount_read(&d->count), 1);
    put_net(a);
    put_net(b);
    put_net(d);
    EXPECT_EQ(seam_workqueue_run(), 1u);
}

TEST_F(NetNs, dump_lists_every_id_and_resumes_at_its_index)
{
    net_namespace *a = create();
    net_namespace *b = create();
    net_namespace *c = create();
    ASSERT_FALSE(IS_ERR(a) || IS_ERR(b) || IS_ERR(c));
    ASSERT_EQ(peernet2id_alloc(a, b, GFP_KERNEL), 0);
    ASSERT_EQ(peernet2id_alloc(a, c, GFP_KERNEL), 1);
    nsid_request r(a, 90);
    netlink_callback cb = {};
    cb.skb = r.skb;
    cb.nlh = r.hdr();
    cb.extack = &r.ack;
    skbuff *out = alloc_skb(40, GFP_KERNEL);
    // Room for exactly 40 bytes behind the filler.
    const unsigned int base = skb_tailroom(out) - 40;
    skb_put(out, base);
    sock outsk{};
    outsk.sk_net = a;
    out->sk = &outsk;
    auto dump = seam_rtnl_dumpit(0, 90);
    // Room for one 28-byte message: the walk stops there and resumes.
    EXPECT_EQ(dump(out, &cb), (int)base + 28);
    // The index to resume at is kept in the callback between calls: id 0 has been written, so the
    // walk goes on from 1.
    EXPECT_EQ(cb.args[0], 1);
    // Drops the message but keeps the filler, so the next call again has exactly 40 bytes.
    skb_trim(out, base);
    EXPECT_EQ(dump(out, &cb), (int)base + 28);
    s32 id;
    memcpy(&id, out->data + base + NLMSG_HDRLEN + 8, 4);
    EXPECT_EQ(id, 1);
    nlmsghdr h;
    memcpy(&h, out->data + base, sizeof h);
    EXPECT_EQ(h.nlmsg_flags, NLM_F_MULTI);
    skb_trim(out, base);
    // Both ids have been listed, so nothing is added and the length stays at the filler, which is
    // how a dump shows it is done.
    EXPECT_EQ(dump(out, &cb), (int)base);
    // Strict dumps take only a target.
    cb.strict_check = true;
    // Starts the walk over, so the refusal comes from the attribute and not from a finished dump.
    cb.args[0] = 0;
    r.attr(3, 1);
    // Sets the header length again to take in the attribute just added.
    cb.nlh = r.hdr();
    EXPECT_EQ(dump(out, &cb), -EINVAL);
    EXPECT_STREQ(r.ack.msg, "Unsupported attribute in dump request");
    out->sk = nullptr;
    kfree_skb(out);
    put_net(a);
    put_net(b);
    put_net(c);
    EXPECT_EQ(seam_workqueue_run(), 1u);
}

TEST_F(NetNs, somaxconn_is_shown_only_in_name_spaces_of_the_initial_user_name_space)
{
    user_namespace child{};
    child.parent = &init_user_ns;
    child.level = 1;
    // `child` is on the stack, so the extra count keeps the name space's put from being the one
    // that frees it.
    atomic_set(&child.count, 2); // never the last reference here
    // The initialiser left the limits at zero, which would allow no name space to be created.
    for (int &m : child.ucount_max)
        m = 8;
    net_namespace *a = create();
    // create() is tied to init_user_ns, so its tracking steps are repeated here for a copy owned
    // by `child`.
    tracked.push_back(nullptr);
    pending = tracked.size() - 1;
    net_namespace *b = net_namespace_copy(CLONE_NEWNET, &child, &init_net);
    ASSERT_FALSE(IS_ERR(a) || IS_ERR(b));
    EXPECT_EQ(b->user_ns, &child);
    EXPECT_EQ(atomic_read(&child.count), 3);
    const sysctl_entry *mine = a->core_hdr->caller_table;
    EXPECT_STREQ(mine[0].name, "somaxconn");
    // The entry points at A's own field, so a write through it changes A alone.
    EXPECT_EQ(mine[0].data, &a->somaxconn);
    // An empty first name ends the table at once: B has the table but shows no entry.
    EXPECT_EQ(b->core_hdr->caller_table[0].name, nullptr);
    EXPECT_EQ(init_net.core_hdr->caller_table[0].data, &init_net.somaxconn);
    put_net(a);
    put_net(b);
    EXPECT_EQ(seam_workqueue_run(), 1u);
    // Creation raised the count from 2 to 3, and teardown gives that reference back.
    EXPECT_EQ(atomic_read(&child.count), 2);
}

TEST_F(NetNs, ownership_writes_only_valid_ids)
{
    // Nonzero starting values, so that a written 0 can be told from an untouched variable.
    kuid_t uid = 5;
    kgid_t gid = 6;
    net_ns_get_ownership(nullptr, &uid, &gid);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 0u);
    uid = 5;
    gid = 6;
    net_ns_get_ownership(&init_net, &uid, &gid);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 0u);
}

} // namespace
