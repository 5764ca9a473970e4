// The netfilter hook core on the initial name space: list order by
// priority, copy-on-write under a running walk, the inet split and its undo,
// the size limit, ingress records, verdict handling, the packet-list walk,
// queueing and reinjection, and the socket-option ranges.
#include <string>
#include <vector>
#include "skb_test.h"
#include "net_start.h"
#include <net/netfilter.h>
#include <net/nf_queue.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>

namespace {

// What the hooks of a test saw, in call order.
std::vector<int> calls;

// Handed to table_hook() through the record's priv pointer, so it must live as long as the record
// is registered.
struct hook_case {
    int id;
    unsigned int verdict;
};

// One function serves many records. The id it logs tells them apart, and the verdict is whatever
// the test put in the case.
unsigned int table_hook(void *priv, skbuff *, const nf_hook_context *)
{
    auto *c = static_cast<hook_case *>(priv);
    calls.push_back(c->id);
    return c->verdict;
}

// Leaves the device empty, and ingress tests fill it in later. The core knows a record by its
// address, so a test must register and remove the same object and not a copy.
nf_hook_record record(hook_case *c, u8 pf, unsigned int hooknum, int priority)
{
    return {table_hook, nullptr, c, pf, hooknum, priority};
}

// The records of a list in running order, live ones only.
std::vector<const nf_hook_record *> live(const nf_hook_entries *e)
{
    std::vector<const nf_hook_record *> out;
    // An empty list is a null pointer, because removing the last record clears the slot.
    if (!e)
        return out;
    const nf_hook_record **orig = nf_hook_entries_get_hook_records(e);
    // A removed record can leave the dummy in its place until the list is rebuilt. Skipping it
    // means that the result can be shorter than num_hook_entries.
    for (unsigned int i = 0; i < e->num_hook_entries; i++)
        if (orig[i] != &nf_hook_dummy_record)
            out.push_back(orig[i]);
    return out;
}

struct Netfilter : skb_env {
    static void SetUpTestSuite() { net_host_start(); }

    void SetUp() override
    {
        skb_env::SetUp();
        calls.clear();
        // Zero lifts the allocation limit. It is reset on both sides of a test, so a limit set in
        // one cannot reach the next.
        seam_fail_allocations_above(0);
    }

    void TearDown() override
    {
        seam_fail_allocations_above(0);
        // Replaced lists are freed only after a grace period, so that has to pass before leaks are
        // counted.
        seam_rcu_quiescent();
        // Each test must remove its own records. Many of them are locals, and a list left behind
        // would point into a dead stack frame.
        for (nf_hook_entries *e : init_net.nf.hooks_ipv4)
            EXPECT_EQ(e, nullptr);
        for (nf_hook_entries *e : init_net.nf.hooks_ipv6)
            EXPECT_EQ(e, nullptr);
        expect_no_leaks();
    }

    // The context carries no devices and no socket. The continuation matters only to tests that
    // queue a packet and reinject it, so it defaults to null.
    static nf_hook_context state(unsigned int hook, nf_okfn okfn = nullptr)
    {
        return {hook, NFPROTO_IPV4, nullptr, nullptr, nullptr, &init_net, okfn};
    }
};

TEST_F(Netfilter, EqualPrioritiesRunNewestFirstAndLowerPrioritiesBeforeThem)
{
    hook_case a{1, NF_ACCEPT}, b{2, NF_ACCEPT}, c{3, NF_ACCEPT};
    nf_hook_record regs[] = {record(&a, NFPROTO_IPV4, 1, 10), record(&b, NFPROTO_IPV4, 1, -5),
                             record(&c, NFPROTO_IPV4, 1, 10)};
    for (auto &r : regs)
        ASSERT_EQ(nf_register_net_hook(&init_net, &r), 0);
    // Priorities 10, -5 and 10 were registered as a, b, c. The -5 goes first, and c is put ahead
    // of a because a new record is inserted before its equals. The ids therefore run 2, 3, 1.
    EXPECT_EQ(live(init_net.nf.hooks_ipv4[1]), (std::vector<const nf_hook_record *>{&regs[1], &regs[2], &regs[0]}));

    skbuff *skb = linear(40);
    nf_hook_context st = state(1);
    EXPECT_EQ(nf_hook_slow(skb, &st, init_net.nf.hooks_ipv4[1], 0), 1);
    EXPECT_EQ(calls, (std::vector<int>{2, 3, 1}));
    // A result of 1 means that the packet passed and still belongs to the caller, who has to free
    // it.
    kfree_skb(skb);
    nf_unregister_net_hooks(&init_net, regs, 3);
    EXPECT_EQ(init_net.nf.hooks_ipv4[1], nullptr);
}

// A hook that, while the list runs, removes the record after it and adds
// a new one.
nf_hook_record *cow_victim, *cow_added;
unsigned int cow_hook(void *, skbuff *, const nf_hook_context *)
{
    // Id 0 marks this hook in the log; the other records of the test use 1 to 3.
    calls.push_back(0);
    nf_unregister_net_hook(&init_net, cow_victim);
    EXPECT_EQ(nf_register_net_hook(&init_net, cow_added), 0);
    return NF_ACCEPT;
}

TEST_F(Netfilter, ChangesDuringAWalkLeaveTheRunningListWhole)
{
    hook_case victim{1, NF_ACCEPT}, after{2, NF_ACCEPT}, added{3, NF_ACCEPT};
    nf_hook_record first = {cow_hook, nullptr, nullptr, NFPROTO_IPV4, 0, -10};
    nf_hook_record v = record(&victim, NFPROTO_IPV4, 0, 0), w = record(&after, NFPROTO_IPV4, 0, 5),
                   n = record(&added, NFPROTO_IPV4, 0, 1);
    cow_victim = &v;
    cow_added = &n;
    ASSERT_EQ(nf_register_net_hook(&init_net, &first), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, &v), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, &w), 0);
    // The walk is given this pointer and runs on it to the end, although the hook replaces the
    // list in the name space meanwhile.
    const nf_hook_entries *old = init_net.nf.hooks_ipv4[0];

    skbuff *skb = linear(40);
    nf_hook_context st = state(0);
    EXPECT_EQ(nf_hook_slow(skb, &st, old, 0), 1);
    // The neutered victim accepts without being called; the new record
    // is not in the list that was walking.
    EXPECT_EQ(calls, (std::vector<int>{0, 2}));
    EXPECT_NE(init_net.nf.hooks_ipv4[0], old);
    EXPECT_EQ(live(init_net.nf.hooks_ipv4[0]), (std::vector<const nf_hook_record *>{&first, &n, &w}));
    kfree_skb(skb);

    // The victim is missing here because cow_hook() already removed it. A second removal would
    // warn that the hook was not found.
    nf_unregister_net_hook(&init_net, &first);
    nf_unregister_net_hook(&init_net, &n);
    nf_unregister_net_hook(&init_net, &w);
}

TEST_F(Netfilter, AnInetRecordJoinsBothFamiliesAndAFailedSecondStepUndoesTheFirst)
{
    hook_case x{1, NF_ACCEPT};
    nf_hook_record inet = record(&x, NFPROTO_INET, 1, 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, &inet), 0);
    // The same record address appears in both lists, and one unregister call takes it out of both.
    EXPECT_EQ(live(init_net.nf.hooks_ipv4[1]), (std::vector<const nf_hook_record *>{&inet}));
    EXPECT_EQ(live(init_net.nf.hooks_ipv6[1]), (std::vector<const nf_hook_record *>{&inet}));
    nf_unregister_net_hook(&init_net, &inet);
    EXPECT_EQ(init_net.nf.hooks_ipv4[1], nullptr);
    EXPECT_EQ(init_net.nf.hooks_ipv6[1], nullptr);

    // IPv4 holds one record and IPv6 three: only a list of four fails.
    hook_case y{2, NF_ACCEPT};
    nf_hook_record v4 = record(&y, NFPROTO_IPV4, 1, 0);
    nf_hook_record v6[3] = {record(&y, NFPROTO_IPV6, 1, 0), record(&y, NFPROTO_IPV6, 1, 1),
                            record(&y, NFPROTO_IPV6, 1, 2)};
    ASSERT_EQ(nf_register_net_hook(&init_net, &v4), 0);
    ASSERT_EQ(nf_register_net_hooks(&init_net, v6, 3), 0);
    const auto v4_before = live(init_net.nf.hooks_ipv4[1]);
    const auto v6_before = live(init_net.nf.hooks_ipv6[1]);
    // A list costs its header, one entry and one record pointer per hook, and the RCU head. The
    // limit is set to the size for three. IPv4 grows from 1 to 2 and fits, then IPv6 grows from 3
    // to 4 and fails, so the IPv4 step has to be undone.
    seam_fail_allocations_above(sizeof(nf_hook_entries) + 3 * (sizeof(nf_hook_entry) + sizeof(void *)) +
                                sizeof(nf_hook_entries_rcu_head));
    EXPECT_EQ(nf_register_net_hook(&init_net, &inet), -ENOMEM);
    seam_fail_allocations_above(0);
    EXPECT_EQ(live(init_net.nf.hooks_ipv4[1]), v4_before);
    // live() skips dummies and so would not notice one left by the undo. The raw count of 1 shows
    // that the list really shrank.
    EXPECT_EQ(init_net.nf.hooks_ipv4[1]->num_hook_entries, 1);
    EXPECT_EQ(live(init_net.nf.hooks_ipv6[1]), v6_before);
    nf_unregister_net_hook(&init_net, &v4);
    nf_unregister_net_hooks(&init_net, v6, 3);
}

TEST_F(Netfilter, The1025thRecordIsRefusedAndThe1024Stay)
{
    hook_case x{1, NF_ACCEPT};
    // The vector is built at its full size and does not grow afterwards. The lists keep the
    // addresses of its elements, which a reallocation would invalidate.
    std::vector<nf_hook_record> regs(1025, record(&x, NFPROTO_IPV4, 3, 0));
    for (unsigned int i = 0; i < 1024; i++)
        ASSERT_EQ(nf_register_net_hook(&init_net, &regs[i]), 0) << i;
    const nf_hook_entries *full = init_net.nf.hooks_ipv4[3];
    EXPECT_EQ(nf_register_net_hook(&init_net, &regs[1024]), -E2BIG);
    // The refusal must leave the very same list in place, not an equal copy of it.
    EXPECT_EQ(init_net.nf.hooks_ipv4[3], full);
    EXPECT_EQ(full->num_hook_entries, 1024);
    // Only the first 1024 are removed, as the last record never got in.
    nf_unregister_net_hooks(&init_net, regs.data(), 1024);
}

TEST_F(Netfilter, IngressRecordsNeedADeviceOfTheirOwnNameSpace)
{
    static net_device own{}, foreign{};
    static net_namespace other{};
    own.nd_net = &init_net;
    foreign.nd_net = &other;
    hook_case x{1, NF_ACCEPT};
    nf_hook_record no_dev = record(&x, NFPROTO_NETDEV, 0, 0);
    // The three refused records differ in one point each: no device at all, a device of another
    // name space, and the right device with a hook number other than 0.
    EXPECT_EQ(nf_register_net_hook(&init_net, &no_dev), -EINVAL);
    nf_hook_record wrong = no_dev;
    wrong.dev = &foreign;
    EXPECT_EQ(nf_register_net_hook(&init_net, &wrong), -EINVAL);
    nf_hook_record bad_num = no_dev;
    bad_num.dev = &own;
    bad_num.hooknum = 1;
    EXPECT_EQ(nf_register_net_hook(&init_net, &bad_num), -EINVAL);
    EXPECT_EQ(foreign.nf_hooks_ingress, nullptr);

    // An inet record normally joins the IPv4 and IPv6 lists, but at the ingress hook it goes to
    // the device instead. Both records have priority 0, so the later inet one runs first.
    nf_hook_record netdev = no_dev, inet = record(&x, NFPROTO_INET, NF_INET_INGRESS, 0);
    netdev.dev = inet.dev = &own;
    ASSERT_EQ(nf_register_net_hook(&init_net, &netdev), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, &inet), 0);
    // The same place: the device's one ingress list.
    EXPECT_EQ(live(own.nf_hooks_ingress), (std::vector<const nf_hook_record *>{&inet, &netdev}));
    EXPECT_EQ(init_net.nf.hooks_ipv4[NF_INET_PRE_ROUTING], nullptr);
    nf_unregister_net_hook(&init_net, &netdev);
    nf_unregister_net_hook(&init_net, &inet);
    EXPECT_EQ(own.nf_hooks_ingress, nullptr);
}

TEST_F(Netfilter, VerdictsDecideResultAndOwnership)
{
    // Each row gives the first hook's verdict, the walk's return value, whether the core dropped
    // its reference to the packet, and the hooks that ran.
    struct {
        unsigned int verdict;
        int result;
        bool freed;
        std::vector<int> ran; // hook 9 is the one after
    } cases[] = {
        {NF_DROP_ERR(-5), -5, true, {1}},
        {NF_DROP, -EPERM, true, {1}},
        {NF_QUEUE_NR(7) | NF_VERDICT_FLAG_QUEUE_BYPASS, 1, false, {1, 9}},
        {NF_QUEUE_NR(7), 0, true, {1}},
        {NF_STOLEN, 0, false, {1}},
        {NF_REPEAT, 0, false, {1}},
        {NF_STOP, 0, false, {1}},
        {NF_ACCEPT, 1, false, {1, 9}},
    };
    for (const auto &c : cases) {
        calls.clear();
        hook_case first{1, c.verdict}, next{9, NF_ACCEPT};
        nf_hook_record regs[] = {record(&first, NFPROTO_IPV4, 2, 0), record(&next, NFPROTO_IPV4, 2, 1)};
        ASSERT_EQ(nf_register_net_hooks(&init_net, regs, 2), 0);
        // The extra reference keeps the packet readable after the walk. A count of 1 means that
        // the core freed its share, and 2 means that it left the packet alone.
        skbuff *skb = skb_get(linear(40));
        nf_hook_context st = state(2);
        EXPECT_EQ(nf_hook_slow(skb, &st, init_net.nf.hooks_ipv4[2], 0), c.result) << c.verdict;
        EXPECT_EQ(refcount_read(&skb->users), c.freed ? 1u : 2u) << c.verdict;
        EXPECT_EQ(calls, c.ran) << c.verdict;
        kfree_skb(skb);
        // Where the core did not free the packet, both references are still the test's to drop.
        if (!c.freed)
            kfree_skb(skb);
        nf_unregister_net_hooks(&init_net, regs, 2);
    }
}

TEST_F(Netfilter, RemovingAnUnregisteredRecordWarnsOnceAndChangesNothing)
{
    hook_case x{1, NF_ACCEPT};
    // The stranger has the same contents as the registered record but another address, and the
    // address is what removal looks for.
    nf_hook_record reg = record(&x, NFPROTO_IPV4, 1, 0), stranger = record(&x, NFPROTO_IPV4, 1, 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, &reg), 0);
    const nf_hook_entries *e = init_net.nf.hooks_ipv4[1];
    // Cleared so that only messages from the two removals below are searched.
    seam_log_clear();
    nf_unregister_net_hook(&init_net, &stranger);
    nf_unregister_net_hook(&init_net, &stranger);
    const std::string log = seam_log();
    const size_t at = log.find("hook not found, pf 2 num 1");
    EXPECT_NE(at, std::string::npos) << log;
    // The search starts just past the first hit, so a message from the second removal would be
    // found here.
    EXPECT_EQ(log.find("hook not found", at + 1), std::string::npos) << log;
    EXPECT_EQ(init_net.nf.hooks_ipv4[1], e);
    EXPECT_EQ(live(e), (std::vector<const nf_hook_record *>{&reg}));
    nf_unregister_net_hook(&init_net, &reg);
}

unsigned int drop_marked(void *, skbuff *skb, const nf_hook_context *) { return skb->mark ? NF_DROP : NF_ACCEPT; }

TEST_F(Netfilter, AListWalkKeepsTheAcceptedPacketsInOrder)
{
    nf_hook_record reg = {drop_marked, nullptr, nullptr, NFPROTO_IPV4, 0, 0};
    ASSERT_EQ(nf_register_net_hook(&init_net, &reg), 0);
    skbuff *a = linear(20), *b = linear(20), *c = linear(20);
    b->mark = 1;
    LIST_HEAD(head);
    // The cast relies on the packet beginning with its two link pointers, laid out like a
    // list_head. The loop that collects the remaining packets relies on the same layout.
    for (skbuff *s : {a, b, c})
        list_add_tail(reinterpret_cast<list_head *>(s), &head);
    nf_hook_context st = state(0);
    nf_hook_slow_list(&head, &st, init_net.nf.hooks_ipv4[0]);
    std::vector<skbuff *> left;
    for (list_head *p = head.next; p != &head; p = p->next)
        left.push_back(reinterpret_cast<skbuff *>(p));
    EXPECT_EQ(left, (std::vector<skbuff *>{a, c}));
    // The walk has already freed b, so only the packets still on the list are the test's to free.
    for (skbuff *s : left) {
        list_del(reinterpret_cast<list_head *>(s));
        // The link is cleared after list_del so that the packet does not reach kfree_skb with a
        // stale next pointer.
        s->next = nullptr;
        kfree_skb(s);
    }
    nf_unregister_net_hook(&init_net, &reg);
}

TEST_F(Netfilter, RawInsertAndDeleteWorkOnTheCallersPointer)
{
    hook_case x{1, NF_ACCEPT}, y{2, NF_ACCEPT};
    nf_hook_record rx = record(&x, 0, 0, 3), ry = record(&y, 0, 0, 1);
    // The list hangs on a local pointer and not on a name space. Null is the valid empty start,
    // and the insert calls replace the pointer as the list grows.
    nf_hook_entries *list = nullptr;
    ASSERT_EQ(nf_hook_entries_insert_raw(&list, &rx), 0);
    ASSERT_EQ(nf_hook_entries_insert_raw(&list, &ry), 0);
    EXPECT_EQ(live(list), (std::vector<const nf_hook_record *>{&ry, &rx}));
    // A copy of a registered record counts as absent. Deleting it must leave the list pointer
    // itself unchanged.
    nf_hook_record absent = rx;
    nf_hook_entries *before = list;
    nf_hook_entries_delete_raw(&list, &absent);
    EXPECT_EQ(list, before);
    nf_hook_entries_delete_raw(&list, &rx);
    EXPECT_EQ(live(list), (std::vector<const nf_hook_record *>{&ry}));
    nf_hook_entries_delete_raw(&list, &ry);
    EXPECT_EQ(list, nullptr);
}

// ---------------------------------------------------------------------------
// Queueing

std::vector<nf_queue_entry *> queued;
std::vector<unsigned int> queue_numbers;
int queue_result;
int handler_drops;

// A nonzero queue_result refuses the entry without keeping it, so the packet stays the core's to
// deal with. On 0 the entry is held in queued until the test passes it to nf_reinject().
int keep_entry(nf_queue_entry *entry, unsigned int queuenum)
{
    if (queue_result)
        return queue_result;
    queued.push_back(entry);
    queue_numbers.push_back(queuenum);
    return 0;
}
// Counts the calls that tell the handler of a hook's removal.
void drop_all(net_namespace *) { handler_drops++; }
const nf_queue_handler keeper = {keep_entry, drop_all};

std::vector<skbuff *> continued;
// The packet is freed here, so the pointers in continued serve for counting only and must not be
// followed.
int continue_okfn(net_namespace *, sock *, skbuff *skb)
{
    continued.push_back(skb);
    kfree_skb(skb);
    return 0;
}

// Queues the first time it sees a packet, then answers its verdict.
struct queue_once {
    int id;
    unsigned int then;
    // Counts the calls so far. It must start at 0 in every case, or the packet would not be
    // queued.
    int seen;
};
unsigned int queue_once_hook(void *priv, skbuff *, const nf_hook_context *)
{
    auto *q = static_cast<queue_once *>(priv);
    calls.push_back(q->id);
    // The increment comes after the test. The first call sees 0 and queues to number 4, and later
    // calls see 1 or more and answer then.
    return q->seen++ ? q->then : NF_QUEUE_NR(4);
}

struct NetfilterQueue : Netfilter {
    void SetUp() override
    {
        Netfilter::SetUp();
        queued.clear();
        queue_numbers.clear();
        continued.clear();
        // Zero makes keep_entry() accept packets; a test that wants a refusal sets an error after
        // this.
        queue_result = 0;
        handler_drops = 0;
        nf_register_queue_handler(&init_net, &keeper);
    }
    void TearDown() override
    {
        nf_unregister_queue_handler(&init_net);
        Netfilter::TearDown();
    }
};

TEST_F(NetfilterQueue, ReinjectionRunsTheRemainingHooksAndTheContinuation)
{
    struct {
        unsigned int reinject;
        std::vector<int> ran;
        bool continues;
    } cases[] = {
        // Repeat asks the queueing hook again before the later ones.
        {NF_REPEAT, {1, 1, 2}, true},
        {NF_ACCEPT, {1, 2}, true},
        {NF_STOP, {1}, true},
        {NF_DROP, {1}, false},
    };
    for (const auto &c : cases) {
        calls.clear();
        continued.clear();
        queued.clear();
        queue_once q{1, NF_ACCEPT, 0};
        hook_case later{2, NF_ACCEPT};
        nf_hook_record regs[] = {{queue_once_hook, nullptr, &q, NFPROTO_IPV4, 0, 0}, record(&later, NFPROTO_IPV4, 0, 1)};
        ASSERT_EQ(nf_register_net_hooks(&init_net, regs, 2), 0);
        skbuff *skb = linear(40);
        nf_hook_context st = state(0, continue_okfn);
        // The result 0 tells the caller that the packet is no longer its own. It lives on in the
        // queued entry.
        EXPECT_EQ(nf_hook_slow(skb, &st, init_net.nf.hooks_ipv4[0], 0), 0);
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queue_numbers.back(), 4u);
        // The index names the hook that queued the packet, which is the place reinjection resumes
        // from.
        EXPECT_EQ(queued[0]->hook_index, 0u);
        EXPECT_EQ(queued[0]->skb, skb);
        // This uses up the entry and settles the packet: continue_okfn() frees it if it goes on,
        // and a drop frees it otherwise. The test therefore has no kfree_skb of its own.
        nf_reinject(queued[0], c.reinject);
        EXPECT_EQ(calls, c.ran) << c.reinject;
        EXPECT_EQ(continued.size(), c.continues ? 1u : 0u) << c.reinject;
        nf_unregister_net_hooks(&init_net, regs, 2);
    }
}

TEST_F(NetfilterQueue, AHandlerErrorFreesThePacketAndRemovalTellsTheHandler)
{
    hook_case q{1, NF_QUEUE_NR(2) | NF_VERDICT_FLAG_QUEUE_BYPASS};
    nf_hook_record reg = record(&q, NFPROTO_IPV4, 0, 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, &reg), 0);
    queue_result = -ENOBUFS;
    // The second reference lets the count be read after the core has freed its own.
    skbuff *skb = skb_get(linear(40));
    nf_hook_context st = state(0, continue_okfn);
    // Only a missing handler lets a bypass verdict go on.
    EXPECT_EQ(nf_hook_slow(skb, &st, init_net.nf.hooks_ipv4[0], 0), 0);
    EXPECT_EQ(refcount_read(&skb->users), 1u);
    kfree_skb(skb);
    nf_unregister_net_hook(&init_net, &reg);
    // Removing the one hook makes exactly one call. It is checked here, before TearDown
    // unregisters the handler.
    EXPECT_EQ(handler_drops, 1);
}

// ---------------------------------------------------------------------------
// Checksum helpers

// An IPv4 packet of a 20-byte header and payload bytes of protocol proto
// whose checksum at offset 6 of the payload covers its first cover bytes
// under a pseudo-header carrying pseudo_len.
skbuff *ip_packet(skb_env &, unsigned int payload, u8 proto, unsigned int cover, unsigned int pseudo_len)
{
    skbuff *skb = alloc_skb(20 + payload, GFP_KERNEL);
    u8 *p = static_cast<u8 *>(skb_put(skb, 20 + payload));
    skb_reset_network_header(skb);
    for (unsigned int i = 0; i < 20 + payload; i++)
        p[i] = pattern_byte(i);
    // Version 4 with a header of 5 words, which is 20 bytes. The remaining header bytes, addresses
    // included, keep the pattern.
    p[0] = 0x45;
    p[9] = proto;
    // The software check sums the header too: a valid one adds nothing.
    // Sums are numbers of network-order words.
    p[10] = p[11] = 0;
    const u16 hcheck = cpu_to_be16(csum_fold(csum_partial(p, 20, 0)));
    memcpy(p + 10, &hcheck, 2);
    u8 *l4 = p + 20;
    // The field lies inside the range being summed, so it has to be zero until the result is
    // written into it.
    l4[6] = l4[7] = 0;
    const u32 sum = csum_tcpudp_nofold(p + 12, p + 16, pseudo_len, proto, csum_partial(l4, (int)cover, 0));
    const u16 check = cpu_to_be16(csum_fold(sum));
    memcpy(l4 + 6, &check, 2);
    // Claims no checksum work done so far, so the helpers must compute the sum themselves.
    skb->ip_summed = ip_summed_none;
    return skb;
}

TEST_F(Netfilter, ChecksumsAreVerifiedBehindTheDataOffset)
{
    skbuff *good = ip_packet(*this, 300, IPPROTO_UDP, 300, 300);
    EXPECT_EQ(nf_checksum(good, NF_INET_LOCAL_IN, 20, IPPROTO_UDP, NFPROTO_IPV4), 0);
    skbuff *bad = ip_packet(*this, 300, IPPROTO_UDP, 300, 300);
    // Flips one bit of payload byte 100. A single flipped bit always changes the sum, so the check
    // has to fail.
    skb_network_header(bad)[20 + 100] ^= 0x40;
    EXPECT_NE(nf_checksum(bad, NF_INET_LOCAL_IN, 20, IPPROTO_UDP, NFPROTO_IPV4), 0);
    // A complete sum is only examined on the receive side.
    bad->ip_summed = ip_summed_complete;
    bad->csum = 0x1234;
    EXPECT_EQ(nf_checksum(bad, NF_INET_LOCAL_OUT, 20, IPPROTO_UDP, NFPROTO_IPV4), 0);
    // No helper for other families.
    EXPECT_EQ(nf_checksum(bad, NF_INET_LOCAL_IN, 20, IPPROTO_UDP, NFPROTO_ARP), 0);
    kfree_skb(good);
    kfree_skb(bad);

    // A partial sum over the first 8 of 300 bytes: the pseudo-header
    // carries all 300.
    skbuff *partial = ip_packet(*this, 300, IPPROTO_UDPLITE, 8, 300);
    EXPECT_EQ(nf_checksum_partial(partial, NF_INET_LOCAL_IN, 20, 8, IPPROTO_UDPLITE, NFPROTO_IPV4), 0);
    // The same 8 bytes are covered, but the pseudo-header is built with length 8. The helper uses
    // the full 300, so the sums differ.
    skbuff *short_pseudo = ip_packet(*this, 300, IPPROTO_UDPLITE, 8, 8);
    EXPECT_NE(nf_checksum_partial(short_pseudo, NF_INET_LOCAL_IN, 20, 8, IPPROTO_UDPLITE, NFPROTO_IPV4), 0);
    kfree_skb(partial);
    kfree_skb(short_pseudo);
}

// ---------------------------------------------------------------------------
// Socket options

int set_calls;
// Packs the option number and the length into the result, so the caller can see what arrived:
// option 64 with length 3 gives 64003.
int fake_set(sock *, int optval, sock_option_pointer, unsigned int len)
{
    set_calls++;
    return optval * 1000 + (int)len;
}
int fake_get(sock *, int optval, void __user *, int *len)
{
    *len = 4;
    return optval;
}

TEST(NetfilterSockopt, RangesMayNotOverlapWithinAFamily)
{
    nf_sockopt_record a = {{}, NFPROTO_IPV4, 60, 65, fake_set, 60, 65, fake_get, nullptr};
    // The copies are taken before a is registered, while its first member is still empty.
    nf_sockopt_record b = a, c = a, d = a, e = a;
    // The upper bound is exclusive. Record a covers 60 to 64, so b clashes at 64, while c may
    // start at 65.
    b.set_optmin = b.get_optmin = 64;
    b.set_optmax = b.get_optmax = 68;
    c.set_optmin = c.get_optmin = 65;
    c.set_optmax = c.get_optmax = 68;
    d.pf = NFPROTO_IPV6; // another family may reuse the numbers
    // The set range is free, but the get range holds 61, which a already serves. One clash of
    // either kind is enough for a refusal.
    e.set_optmin = 100, e.set_optmax = 101, e.get_optmin = 61, e.get_optmax = 62; // get range clashes
    ASSERT_EQ(nf_register_sockopt(&a), 0);
    EXPECT_EQ(nf_register_sockopt(&b), -EBUSY);
    EXPECT_EQ(nf_register_sockopt(&e), -EBUSY);
    ASSERT_EQ(nf_register_sockopt(&c), 0);
    ASSERT_EQ(nf_register_sockopt(&d), 0);

    set_calls = 0;
    EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 64, sockopt_kernel(nullptr), 3), 64003);
    EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 67, sockopt_kernel(nullptr), 1), 67001);
    // 68 is the exclusive end of c, so no handler takes it.
    EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 68, sockopt_kernel(nullptr), 1), -ENOPROTOOPT);
    EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_ARP, 60, sockopt_kernel(nullptr), 1), -ENOPROTOOPT);
    // Only the two calls that found a range reached fake_set(); the refused ones did not.
    EXPECT_EQ(set_calls, 2);
    int len = 0;
    EXPECT_EQ(nf_getsockopt(nullptr, NFPROTO_IPV6, 62, nullptr, &len), 62);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(nf_getsockopt(nullptr, NFPROTO_IPV6, 59, nullptr, &len), -ENOPROTOOPT);

    // Only the three accepted records are removed. b and e were turned away and are on no list.
    nf_unregister_sockopt(&a);
    nf_unregister_sockopt(&c);
    nf_unregister_sockopt(&d);
    EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 64, sockopt_kernel(nullptr), 3), -ENOPROTOOPT);
}

} // namespace
