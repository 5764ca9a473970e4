// Routing netlink on the host: the handler registry, the dispatcher's
// checks and fallbacks, the deferred frees of the configuration mutex, the
// route-message helpers, and link messages of real registered devices.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_rtnl.h"
#include "seam/seam_umh.h"
#include "net_start.h"
#include "base/device_fixture_bus.h"
#include "recorded_requests.h"
#include <morvu/netdevice.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/sch_generic.h>
#include <net/proc_net.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/rcupdate.h>

namespace {

// Families nothing else registers in.
constexpr int FAM_A = 97;
// Both test families lie below the 130 slots that the every-family dump below walks, so each can
// own a handler table. The value 200 used further down does not, and is treated as family 0.
constexpr int FAM_B = 98;

// Shared log of handler runs, one entry per call in call order. SetUp empties it, and loops over
// cases must empty it again, since they read entry 0 as the current case's handler.
std::vector<std::string> calls;
// Holds what the most recent doit handler saw. It is not reset between requests, so it says
// something about a request only when the return value shows that a handler ran.
bool locked_in_handler;
// The handlers return distinct positive values, 11 here and 22 in doit_b, so a test can tell from
// the dispatcher's result alone which one ran and that its value came through unchanged.
int doit_a(skbuff *, nlmsghdr *, netlink_ack_info *)
{
    calls.push_back("a");
    locked_in_handler = rtnl_is_locked();
    return 11;
}
int doit_b(skbuff *, nlmsghdr *, netlink_ack_info *)
{
    calls.push_back("b");
    locked_in_handler = rtnl_is_locked();
    return 22;
}
// Registered for its address alone: the merge test compares the pointer in the record and does not
// start a dump.
int dump_a(skbuff *, netlink_callback *) { return 0; }

// A request buffer with a receiving kernel sock in init_net.
struct request {
    // The buffer points at this sock, so both live in the same object. The destructor body frees
    // the buffer before the member goes away. The struct holds a raw owning pointer and must not
    // be copied.
    sock ksk{};
    skbuff *skb;
    // Builds one message by hand instead of through nlmsg_put, so that the length can be chosen
    // freely. A payload of 16 gives nlmsg_len 16 + 16 = 32, while a payload of 0 gives a bare
    // 16-byte header.
    explicit request(u16 type, u16 flags = NLM_F_REQUEST, int family = 0, unsigned int payload = 16)
    {
        ksk.sk_net = &init_net;
        skb = alloc_skb(256, GFP_KERNEL);
        skb->sk = &ksk;
        nlmsghdr *h = static_cast<nlmsghdr *>(skb_put(skb, (unsigned int)nlmsg_total_size((int)payload)));
        // Fresh buffer memory has no defined content, so header and payload are cleared before
        // fields are set. Otherwise the dispatcher could read a random family or sequence number.
        memset(h, 0, (size_t)nlmsg_total_size((int)payload));
        h->nlmsg_len = (u32)nlmsg_msg_size((int)payload);
        h->nlmsg_type = type;
        h->nlmsg_flags = flags;
        // The family is the first payload byte. With a payload of 0 there is no such byte inside
        // the message, so the write is skipped. Values up to 255, such as 200, survive the cast.
        if (payload)
            *static_cast<u8 *>(nlmsg_data(h)) = (u8)family;
    }
    ~request() { kfree_skb(skb); }
    nlmsghdr *hdr() { return reinterpret_cast<nlmsghdr *>(skb->data); }
    // Called without the mutex: whether to take it is the dispatcher's decision, which the
    // lockless test observes. The acknowledgement is local, so tests using this helper check the
    // return code and not the message text.
    int dispatch()
    {
        netlink_ack_info ack{};
        return rtnl_dispatch_request(skb, hdr(), &ack);
    }
};

class Rtnl : public ::testing::Test {
protected:
    // Derived fixtures call this first. The log has to start empty because tests search it for
    // "WARNING" and also assert its absence, which a leftover line from an earlier test would
    // break.
    void SetUp() override
    {
        net_host_start();
        calls.clear();
        seam_rtnl_sender_capable = true;
        seam_log_clear();
    }
    void TearDown() override
    {
        rtnl_unregister_all(FAM_A);
        rtnl_unregister_all(FAM_B);
        // Family 0 also holds the real handlers other suites registered
        // (the rules core's among them): only the test types go.
        (void)rtnl_unregister(0, 112);
        (void)rtnl_unregister(0, 114);
        // The flag is a global of the test seam. A case may have left it false, and a later suite
        // in the same binary would then see its requests refused with -EPERM.
        seam_rtnl_sender_capable = true;
        // Replaced records are freed after a grace period: let it pass here,
        // not inside a later suite that counts live objects.
        rcu_barrier();
    }
};

// A null doit or dumpit means "leave that slot as it is". The first two calls therefore build one
// record holding both functions without a warning, while the third meets a different doit already
// in place, replaces it and warns, leaving dump_a and the flag alone.
TEST_F(Rtnl, registrations_merge_into_one_record_and_a_conflict_warns_with_the_newer_winning)
{
    rtnl_register_builtin(FAM_A, 40, doit_a, nullptr, 0);
    rtnl_register_builtin(FAM_A, 40, nullptr, dump_a, RTNL_HANDLER_LOCKLESS);
    const rtnl_handler_record *rec = rtnl_handler_lookup(FAM_A, 40);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->doit, doit_a);
    EXPECT_EQ(rec->dumpit, dump_a);
    EXPECT_EQ(rec->flags, RTNL_HANDLER_LOCKLESS);
    EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr);
    // Flags are never cleared by a later registration.
    rtnl_register_builtin(FAM_A, 40, doit_b, nullptr, 0);
    // The record is looked up again because a registration may put a new record in place of the
    // old one and free the old one later. A pointer from before the call must not be used after
    // it.
    rec = rtnl_handler_lookup(FAM_A, 40);
    EXPECT_EQ(rec->doit, doit_b);
    EXPECT_EQ(rec->dumpit, dump_a);
    EXPECT_EQ(rec->flags, RTNL_HANDLER_LOCKLESS);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
}

// The two outcomes differ by whether the family has a table. Registering type 41 creates one, so
// removing the unused type 40 then returns 0. The table outlives its last handler and goes only
// with rtnl_unregister_all, after which -ENOENT comes back.
TEST_F(Rtnl, unregister_tells_a_family_without_table_from_an_empty_slot)
{
    EXPECT_EQ(rtnl_unregister(FAM_B, 40), -ENOENT);
    rtnl_register_builtin(FAM_B, 41, doit_a, nullptr, 0);
    EXPECT_EQ(rtnl_unregister(FAM_B, 40), 0);
    EXPECT_EQ(rtnl_unregister(FAM_B, 41), 0);
    EXPECT_EQ(rtnl_handler_lookup(FAM_B, 41), nullptr);
    rtnl_unregister_all(FAM_B);
    EXPECT_EQ(rtnl_unregister(FAM_B, 41), -ENOENT);
}

// The order of the checks shows in the codes. The header-only request returns 0 even though the
// sender lacks the capability, so length is judged before permission. The same type with 16
// payload bytes gives -EPERM and logs no call, so permission is judged before the handler.
TEST_F(Rtnl, dispatch_checks_type_length_and_capability_before_any_handler)
{
    rtnl_register_builtin(0, 112, doit_a, nullptr, 0); // kind new
    rtnl_register_builtin(0, 114, doit_b, nullptr, 0); // kind get
    struct {
        u16 type;
        unsigned int payload;
        bool capable;
        int want;
        const char *ran;
    } cases[] = {
        {116, 16, true, -EOPNOTSUPP, ""},
        {112, 0, false, 0, ""},       // header only: accepted, nothing runs
        {112, 16, false, -EPERM, ""}, // new needs the capability
        {112, 16, true, 11, "a"},
        {114, 16, false, 22, "b"},    // get does not
        {113, 16, true, -EOPNOTSUPP, ""},
    };
    for (const auto &c : cases) {
        calls.clear();
        seam_rtnl_sender_capable = c.capable;
        request r(c.type, NLM_F_REQUEST, 0, c.payload);
        EXPECT_EQ(r.dispatch(), c.want) << c.type << " " << c.payload;
        // Indexing an empty vector is undefined, so a case in which no handler may run is compared
        // as an empty string. This checks both that nothing ran when nothing should and that the
        // right one ran otherwise.
        EXPECT_EQ(calls.empty() ? std::string() : calls[0], c.ran) << c.type;
    }
}

// Type 112 is registered twice, once per family, with different return values. The result tells
// which record was picked, and locked_in_handler tells whether the record's own flag was honoured:
// 22 without the mutex for FAM_A, 11 with it for the two fallbacks.
TEST_F(Rtnl, do_requests_fall_back_to_family_zero_and_honour_the_lockless_flag)
{
    rtnl_register_builtin(0, 112, doit_a, nullptr, 0);
    rtnl_register_builtin(FAM_A, 112, doit_b, nullptr, RTNL_HANDLER_LOCKLESS);
    struct {
        int family;
        int want;
        bool locked;
    } cases[] = {
        {FAM_A, 22, false}, // its own, lockless handler
        {FAM_B, 11, true},  // no table: family 0, under the mutex
        {200, 11, true},    // out of range counts as family 0
    };
    for (const auto &c : cases) {
        request r(112, NLM_F_REQUEST, c.family);
        EXPECT_EQ(r.dispatch(), c.want) << c.family;
        EXPECT_EQ(locked_in_handler, c.locked) << c.family;
        EXPECT_FALSE(rtnl_is_locked());
    }
    // A dump request with no dump handler anywhere is refused.
    request d(114, NLM_F_REQUEST | NLM_F_DUMP, FAM_A);
    // FAM_A has a table by now, but neither it nor family 0 has a dump handler for type 114, so
    // the fallback finds nothing either and the request ends in -EOPNOTSUPP.
    EXPECT_EQ(d.dispatch(), -EOPNOTSUPP);
}

// Marks of the freed buffers in the order their destructors ran. Buffers cannot be inspected after
// they are freed, so the mark is copied out at that moment.
std::vector<int> freed;
void note_free(skbuff *skb) { freed.push_back((int)skb->mark); }

// rtnl_kfree_skbs takes the head and the tail of a chain that is already linked through next. It
// queues nothing if either end is null, and otherwise puts the chain before what is queued. The
// release of the mutex then frees the whole queue.
TEST_F(Rtnl, deferred_frees_run_after_the_release_in_chain_order)
{
    freed.clear();
    skbuff *s[3];
    for (int i = 0; i < 3; i++) {
        s[i] = alloc_skb(16, GFP_KERNEL);
        s[i]->mark = (u32)i;
        s[i]->destructor = note_free;
    }
    // Links 0 to 1 as the two-element chain and ends the other lists explicitly. Buffer 2 forms a
    // chain of its own, in which head and tail are the same buffer.
    s[0]->next = s[1];
    s[1]->next = nullptr;
    s[2]->next = nullptr;
    rtnl_lock();
    // This call and the next pass one null end each and must leave the queue alone. Had either
    // queued buffer 2, it would be on the list more than once and the final order would not be 0,
    // 1, 2.
    rtnl_kfree_skbs(nullptr, s[2]);
    rtnl_kfree_skbs(s[2], nullptr);
    rtnl_kfree_skbs(s[2], s[2]);
    rtnl_kfree_skbs(s[0], s[1]); // prepended: 0, 1, then 2
    EXPECT_TRUE(freed.empty());
    rtnl_unlock();
    EXPECT_EQ(freed, (std::vector<int>{0, 1, 2}));
    freed.clear();
    // A second lock and release with nothing queued shows that the first release emptied the list.
    // If it had kept the old head, the destructors would run again on freed buffers.
    rtnl_lock();
    rtnl_unlock();
    EXPECT_TRUE(freed.empty());
}

// The metric at index i is written as attribute type i + 1, and a zero metric is left out. When
// nothing is left to write, the nest is withdrawn as well, so the call returns 0 and the buffer
// stays empty.
TEST_F(Rtnl, metrics_write_only_what_carries_meaning)
{
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    u32 m[RTAX_MAX] = {};
    EXPECT_EQ(rtnetlink_put_metrics(skb, m), 0);
    m[11] = 0x30; // no feature bit of the low four
    m[15] = 7;    // no congestion-control algorithm has that key
    EXPECT_EQ(rtnetlink_put_metrics(skb, m), 0);
    EXPECT_EQ(skb->len, 0u);
    EXPECT_EQ(rtnetlink_put_metrics(skb, dst_default_metrics.metrics), 0);
    m[11] = 0x31;
    m[3] = 1400;
    // The 20 bytes are 4 for the nest header and 8 each for metrics 3 and 11. Index 15 is still
    // set to 7 and adds nothing, and 0x31 is cut to its low four bits, which is why the second
    // value is read back as 1.
    ASSERT_EQ(rtnetlink_put_metrics(skb, m), 4 + 8 + 8);
    const auto *nest = reinterpret_cast<const netlink_attribute *>(skb->data);
    EXPECT_EQ(nest->type, 8u) << "no nested flag: iproute2 reads the bare type";
    // Steps over the 4-byte nest header to the first inner attribute. Each inner attribute takes 4
    // header bytes and 4 value bytes, hence the step of 8 to the next one.
    const auto *a = nest + 1;
    EXPECT_EQ(a->type, 4u);
    EXPECT_EQ(nla_get_u32(a), 1400u);
    a = reinterpret_cast<const netlink_attribute *>(reinterpret_cast<const u8 *>(a) + 8);
    EXPECT_EQ(a->type, 12u);
    EXPECT_EQ(nla_get_u32(a), 1u);
    // A metric that does not fit takes the whole nest away.
    skb_trim(skb, 0);
    // Leaves exactly 12 bytes: 4 for the nest header and 8 for the first metric. The second metric
    // is the one that fails, so a partly written nest exists at that point and has to be removed
    // for the length to match again.
    skb_put(skb, skb_tailroom(skb) - 12);
    const unsigned int before = skb->len;
    EXPECT_EQ(rtnetlink_put_metrics(skb, m), -EMSGSIZE);
    EXPECT_EQ(skb->len, before);
    kfree_skb(skb);
}

// The payload is read as eight u32 words. As checked here, word 0 is the reference count, 1 the
// age since last use, 2 the expiry, 3 the error, 4 the use count and 5 the id.
TEST_F(Rtnl, cacheinfo_keeps_the_sign_of_the_expiry)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    dst d{};
    atomic_set(&d.__refcnt, 3);
    d.__use = 9;
    // A last use ahead of the clock would make the unsigned subtraction of jiffies wrap to a huge
    // age. The reported age has to be 0 instead.
    d.lastuse = jiffies + 100; // in the future: age 0
    ASSERT_EQ(rtnl_put_cacheinfo(skb, &d, 5, -5, 2), 0);
    const auto *a = reinterpret_cast<const netlink_attribute *>(skb->data);
    ASSERT_EQ(a->len, 4u + 32u);
    EXPECT_EQ(a->type, 12u);
    u32 f[8];
    memcpy(f, nla_data(a), sizeof f);
    EXPECT_EQ(f[0], 3u);
    EXPECT_EQ(f[1], 0u);
    // The expiry passed in is -5 jiffies. Its magnitude is converted to clock ticks and the sign
    // is put back afterwards, so the word must be read as signed. Converting the negative number
    // as unsigned would give a large positive one.
    EXPECT_EQ((s32)f[2], -(s32)jiffies_to_clock_t(5));
    EXPECT_LT((s32)f[2], 0);
    EXPECT_EQ(f[3], 2u);
    EXPECT_EQ(f[4], 9u);
    EXPECT_EQ(f[5], 5u);
    skb_trim(skb, 0);
    // Without a dst the counters taken from it have to be 0. The expiry argument is 0 here as
    // well, so four words can be checked in one OR.
    ASSERT_EQ(rtnl_put_cacheinfo(skb, nullptr, 1, 0, 0), 0);
    memcpy(f, nla_data(reinterpret_cast<const netlink_attribute *>(skb->data)), sizeof f);
    EXPECT_EQ(f[0] | f[1] | f[2] | f[4], 0u);
    kfree_skb(skb);
}

// A dump handler per family that writes one 20-byte message per call
// until it has written `left[family]`.
int left[130];
// The dump contract in small: args[0] is the cursor and moves on only after a message was written.
// Returning the buffer length means "full, call again", and 0 means this family is done. The log
// entry "10:2" thus reads as family 10 entered with two messages already sent.
int fam_dump(skbuff *skb, netlink_callback *cb, int fam)
{
    calls.push_back(std::to_string(fam) + ":" + std::to_string(cb->args[0]));
    while (cb->args[0] < left[fam]) {
        // A payload of 4 bytes makes the message 16 + 4 = 20 bytes, the size the room calculation
        // in the test depends on. A null result means the message did not fit and that nothing was
        // added.
        nlmsghdr *h = nlmsg_put(skb, 0, 0, 24, 4, 0);
        if (!h)
            return (int)skb->len;
        cb->args[0]++;
    }
    return 0;
}
// A dump callback is not told which family it is called for, so each family needs a function of
// its own that passes the number on.
int dump_f2(skbuff *s, netlink_callback *cb) { return fam_dump(s, cb, 2); }
int dump_f10(skbuff *s, netlink_callback *cb) { return fam_dump(s, cb, 10); }
int dump_f17(skbuff *s, netlink_callback *cb) { return fam_dump(s, cb, 17); }
int dump_f128(skbuff *s, netlink_callback *cb) { return fam_dump(s, cb, 128); }

// First buffer: family 2 writes 1 message and family 10 writes 2, which fills 60 bytes and leaves
// the callback at family 10 with cursor 2. Second buffer: the third message of 10 and the one of
// 128, 40 bytes. The third finds nothing. The cursor starts at 0 again for each new family, and 17
// is not entered although it has a message waiting.
TEST_F(Rtnl, every_family_dump_resumes_inside_a_family_and_skips_packet_sockets)
{
    rtnl_register_builtin(2, 110, nullptr, dump_f2, 0);
    rtnl_register_builtin(10, 110, nullptr, dump_f10, 0);
    rtnl_register_builtin(17, 110, nullptr, dump_f17, 0);
    rtnl_register_builtin(128, 110, nullptr, dump_f128, 0);
    left[2] = 1;
    left[10] = 3;
    left[17] = 1;
    left[128] = 1;
    request r(110, NLM_F_REQUEST | NLM_F_DUMP);
    netlink_callback cb = {};
    cb.nlh = r.hdr();
    // Room for three 20-byte messages per buffer.
    skbuff *out = alloc_skb(60, GFP_KERNEL);
    // alloc_skb may round the size up, so the real tail room is measured and the surplus used up.
    // Exactly 60 bytes stay free, and base records where the dump's own bytes begin.
    const unsigned int room = skb_tailroom(out);
    skb_put(out, room - 60);
    const unsigned int base = out->len;
    EXPECT_EQ(rtnl_dump_every_family(out, &cb), (int)base + 60);
    EXPECT_EQ(cb.family, 10);
    skb_trim(out, base);
    EXPECT_EQ(rtnl_dump_every_family(out, &cb), (int)base + 40);
    EXPECT_EQ(cb.family, 130);
    skb_trim(out, base);
    EXPECT_EQ(rtnl_dump_every_family(out, &cb), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"2:0", "10:0", "10:2", "128:0"}));
    kfree_skb(out);
    // These are not the two test families that TearDown clears, so their type 110 handlers have to
    // be removed here, one by one, without touching other types of the same families.
    for (const int family : {2, 10, 17, 128})
        EXPECT_EQ(rtnl_unregister(family, 110), 0);
}

// ---------------------------------------------------------------------------
// Link messages of registered devices.

int l_open(net_device *) { return 0; }
int l_stop(net_device *) { return 0; }
// The least a device needs so that dev_open succeeds on it. Operations left out are null, and some
// tests rely on that, for example on the missing ability to take or release ports or to support
// protodown.
constexpr netdev_ops link_ops = {.ndo_open = l_open, .ndo_stop = l_stop};

// The MTU limits matter to later tests: 1280, 1300 and 1400 lie within 68 to 9000, while 50 and 20
// fall under the minimum and must be refused. The non-zero address length makes link messages
// carry address attributes.
void link_setup(net_device *dev)
{
    dev->dev_ops = &link_ops;
    dev->type = 1;
    dev->addr_len = 6;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 9000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->tx_queue_len = 1000;
}

class RtnlLink : public Rtnl {
protected:
    // The base part comes first, since the device model and the network-device core are started on
    // top of it. dev_boot_phase is global state that tells whether another suite in this binary
    // has already started the core.
    void SetUp() override
    {
        Rtnl::SetUp();
        dm_start_once();
        // Once per binary, whichever network-device suite runs first.
        if (dev_boot_phase) {
            proc_netdir_init();
            ASSERT_EQ(netdev_core_start(), 0);
        }
    }
    // Every device still in devs is unregistered here. A device that a test deleted through a
    // request must have been taken out with forget() before this point, or it would be
    // unregistered a second time through a dangling pointer.
    void TearDown() override
    {
        rtnl_lock();
        for (net_device *d : devs) {
            unregister_netdevice(d);
            free_netdev(d);
        }
        rtnl_unlock();
        devs.clear();
        Rtnl::TearDown();
    }
    // Takes the mutex itself, so the caller must not hold it. The failure check is an EXPECT
    // because gtest's ASSERT macros return without a value and cannot be used in a function that
    // returns a pointer.
    net_device *add(const char *name, void (*setup)(net_device *) = link_setup)
    {
        net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, setup, 1, 1);
        // The name space is set before registration, because registration enters the device under
        // its name and index there, and the tests look devices up in init_net.
        dev->nd_net = &init_net;
        rtnl_lock();
        EXPECT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        devs.push_back(dev);
        return dev;
    }
    // The attributes of the one message at the buffer's start.
    static const netlink_attribute *find(const skbuff *skb, int type)
    {
        // The attributes start after the netlink header and the fixed ifinfomsg part. The result
        // points into the buffer, so it is valid until the buffer is freed, and it is null when
        // the attribute is absent.
        const auto *h = reinterpret_cast<const nlmsghdr *>(skb->data);
        return nla_find(nlmsg_attrdata(h, sizeof(ifinfomsg)), nlmsg_attrlen(h, sizeof(ifinfomsg)), type);
    }
    std::vector<net_device *> devs;
};

// Fills with fixed values that the attribute test reads back: port id 7 and sequence number 9.
// Like add(), it takes the mutex itself. It returns 0 or the error of the fill.
int fill(skbuff *skb, net_device *dev, u32 mask = 0)
{
    rtnl_lock();
    const int err = rtnl_fill_link_msg(skb, dev, &init_net, RTM_NEWLINK, 7, 9, 0, 0, mask, 0, nullptr, 0, -1,
                                       GFP_KERNEL);
    rtnl_unlock();
    return err;
}

// Alias and alternative names have variable length, so they are set to make the size estimate
// account for them. For each mask a roomy buffer first gives the true length, and then every
// smaller size in steps of 4 must fail without leaving a byte behind.
TEST_F(RtnlLink, a_message_is_whole_or_absent_at_every_buffer_size_and_within_its_estimate)
{
    net_device *dev = add("rt0");
    ASSERT_EQ(dev_set_alias(dev, "uplink", 6), 6);
    rtnl_lock();
    ASSERT_EQ(netdev_name_node_alt_create(dev, kstrdup("rt0-long-alternative", GFP_KERNEL)), 0);
    ASSERT_EQ(netdev_name_node_alt_create(dev, kstrdup("rt0-b", GFP_KERNEL)), 0);
    rtnl_unlock();
    for (u32 mask : {0u, RTEXT_FILTER_VF, RTEXT_FILTER_VF | RTEXT_FILTER_SKIP_STATS}) {
        // The estimate covers the message payload without the netlink header, so nlmsg_total_size
        // adds the header and the padding before it is compared. Too low an estimate would make
        // real notifications fail for lack of space.
        const size_t est = rtnl_link_msg_size(dev, mask);
        skbuff *big = alloc_skb(4096, GFP_KERNEL);
        ASSERT_EQ(fill(big, dev, mask), 0);
        const unsigned int full = big->len;
        EXPECT_LE(full, (unsigned int)nlmsg_total_size((int)est)) << mask;
        EXPECT_EQ(reinterpret_cast<nlmsghdr *>(big->data)->nlmsg_len, full);
        // Every cut (attributes end on 4-byte boundaries): whole message or
        // nothing.
        for (unsigned int room = 0; room < full; room += 4) {
            // Asking for room bytes may give a larger buffer, so the surplus is used up first and
            // exactly room bytes stay free. Without this the small sizes would not test the cut
            // they claim to test.
            skbuff *s = alloc_skb(room, GFP_KERNEL);
            skb_put(s, skb_tailroom(s) - room);
            const unsigned int before = s->len;
            // ASSERT rather than EXPECT: one wrong rollback would otherwise repeat for hundreds of
            // sizes and bury the first size at which it happened.
            ASSERT_EQ(fill(s, dev, mask), -EMSGSIZE) << room;
            ASSERT_EQ(s->len, before) << room;
            kfree_skb(s);
        }
        kfree_skb(big);
    }
}

// Starts from a registered device that has not been opened, then changes one field at a time and
// fills a new message. Each change made directly in the device is undone before the test ends,
// since teardown still works on the same device.
TEST_F(RtnlLink, attributes_follow_the_device_state)
{
    net_device *dev = add("rt1");
    dev->operstate = IF_OPER_UP; // stored, but the device is not running
    dev->dev_addr[0] = 0x02;
    skbuff *skb = alloc_skb(4096, GFP_KERNEL);
    ASSERT_EQ(fill(skb, dev), 0);
    const auto *h = reinterpret_cast<const nlmsghdr *>(skb->data);
    EXPECT_EQ(h->nlmsg_type, RTM_NEWLINK);
    EXPECT_EQ(h->nlmsg_pid, 7u);
    EXPECT_EQ(h->nlmsg_seq, 9u);
    const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(h));
    EXPECT_EQ(ifm->ifi_index, dev->ifindex);
    EXPECT_EQ(ifm->ifi_type, 1);
    ASSERT_NE(find(skb, IFLA_OPERSTATE), nullptr);
    // The stored state is up, yet the message says down: for a device that is not running, the
    // fill reports down regardless of the stored value.
    EXPECT_EQ(nla_get_u8(find(skb, IFLA_OPERSTATE)), IF_OPER_DOWN);
    EXPECT_STREQ(static_cast<const char *>(nla_data(find(skb, IFLA_IFNAME))), "rt1");
    EXPECT_EQ(nla_get_u32(find(skb, IFLA_MTU)), 1500u);
    EXPECT_NE(find(skb, IFLA_ADDRESS), nullptr);
    EXPECT_EQ(find(skb, IFLA_PERM_ADDRESS), nullptr); // all zero
    EXPECT_EQ(find(skb, IFLA_PROP_LIST), nullptr);    // no alternative names
    EXPECT_EQ(find(skb, IFLA_IFALIAS), nullptr);
    ASSERT_NE(find(skb, IFLA_STATS64), nullptr);
    // Both forms carry 24 counters: 24 * 8 = 192 bytes in the 64-bit attribute and 24 * 4 = 96 in
    // the 32-bit one.
    EXPECT_EQ(nla_len(find(skb, IFLA_STATS64)), 192);
    EXPECT_EQ(nla_len(find(skb, IFLA_STATS)), 96);
    // The root queueing discipline's kind, between the carrier and its
    // change count: "noop" until the device is first opened.
    ASSERT_NE(find(skb, IFLA_QDISC), nullptr);
    EXPECT_STREQ(static_cast<const char *>(nla_data(find(skb, IFLA_QDISC))), "noop");
    {
        // Collects just the three types of interest in message order, so attributes added
        // elsewhere in the message do not disturb the check.
        std::vector<int> order;
        const netlink_attribute *a;
        int rem;
        nla_for_each_attr(a, nlmsg_attrdata(h, sizeof(ifinfomsg)), nlmsg_attrlen(h, sizeof(ifinfomsg)), rem) {
            if (nla_type(a) == IFLA_CARRIER || nla_type(a) == IFLA_QDISC || nla_type(a) == IFLA_CARRIER_CHANGES)
                order.push_back(nla_type(a));
        }
        EXPECT_EQ(order, (std::vector<int>{IFLA_CARRIER, IFLA_QDISC, IFLA_CARRIER_CHANGES}));
    }
    kfree_skb(skb);
    // The pointer is taken away for one fill to show that a device without a root discipline gets
    // no such attribute, and put back because unregistering the device still needs it.
    Qdisc *root = dev->root_qdisc;
    dev->root_qdisc = nullptr;
    skb = alloc_skb(4096, GFP_KERNEL);
    ASSERT_EQ(fill(skb, dev), 0);
    EXPECT_EQ(find(skb, IFLA_QDISC), nullptr);
    dev->root_qdisc = root;
    kfree_skb(skb);

    // No link-layer address: no address attributes at all.
    dev->addr_len = 0;
    // The permanent address is made non-zero on purpose. It was left out above for being all zero,
    // so now its absence can come only from the address length of 0.
    dev->perm_addr[0] = 1;
    skb = alloc_skb(4096, GFP_KERNEL);
    ASSERT_EQ(fill(skb, dev), 0);
    EXPECT_EQ(find(skb, IFLA_ADDRESS), nullptr);
    EXPECT_EQ(find(skb, IFLA_BROADCAST), nullptr);
    EXPECT_EQ(find(skb, IFLA_PERM_ADDRESS), nullptr);
    dev->addr_len = 6;
    kfree_skb(skb);
}

// A get request for one link, answered through the unicast fake.
struct link_get {
    // Two socks play the two ends: ksk is the kernel's receiving side, tied to the buffer, and usk
    // is the sender, placed in the control block. Both are in init_net, so the request is answered
    // for that name space.
    sock ksk{};
    sock usk{};
    skbuff *skb;
    netlink_ack_info ack{};
    link_get(int index, std::initializer_list<std::pair<int, std::string>> attrs)
    {
        ksk.sk_net = &init_net;
        usk.sk_net = &init_net;
        skb = alloc_skb(512, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &usk;
        // The reply is addressed to this port, which the test reads back as the pid of the logged
        // message.
        netlink_cb(skb)->portid = 77;
        nlmsghdr *h = nlmsg_put(skb, 77, 3, RTM_GETLINK, sizeof(ifinfomsg), NLM_F_REQUEST);
        memset(nlmsg_data(h), 0, sizeof(ifinfomsg));
        static_cast<ifinfomsg *>(nlmsg_data(h))->ifi_index = index;
        // The text is sent with its terminating zero, hence size() + 1. "abc" therefore fills
        // exactly 4 bytes, which lets the tests reuse it for attributes that hold a 32-bit number.
        for (const auto &a : attrs)
            EXPECT_EQ(nla_put(skb, a.first, (int)a.second.size() + 1, a.second.c_str()), 0);
        nlmsg_end(skb, h);
    }
    ~link_get() { kfree_skb(skb); }
    // Calls the handler directly, without the dispatcher, so it has to take the mutex the
    // dispatcher would hold. The sent count is cleared first, so that it counts this request's
    // reply alone.
    int run()
    {
        seam_rtnl_sent_count = 0;
        rtnl_lock();
        const int err = rtnl_link_get_request(skb, reinterpret_cast<nlmsghdr *>(skb->data), &ack);
        rtnl_unlock();
        return err;
    }
};

// An index above 0 selects the device directly. With index 0 a name or an alternative name is
// needed, and having neither is -EINVAL. A selector that matches nothing is -ENODEV.
TEST_F(RtnlLink, get_request_selects_by_index_or_name_and_says_why_it_refuses)
{
    net_device *dev = add("rt2");
    rtnl_lock();
    ASSERT_EQ(netdev_name_node_alt_create(dev, kstrdup("rt2-alt", GFP_KERNEL)), 0);
    rtnl_unlock();
    {
        link_get g(dev->ifindex, {});
        EXPECT_EQ(g.run(), 0);
        ASSERT_EQ(seam_rtnl_sent_count, 1);
        EXPECT_EQ(seam_rtnl_log[0].kind, 1);
        EXPECT_EQ(seam_rtnl_log[0].pid, 77u);
        ifinfomsg ifm;
        // The log keeps raw bytes, so the fixed part is copied out rather than read through a cast
        // pointer, which needs no assumption about the alignment of the log.
        memcpy(&ifm, seam_rtnl_log[0].bytes + NLMSG_HDRLEN, sizeof ifm);
        EXPECT_EQ(ifm.ifi_index, dev->ifindex);
    }
    {
        link_get g(0, {{IFLA_ALT_IFNAME, "rt2-alt"}});
        EXPECT_EQ(g.run(), 0);
        EXPECT_EQ(seam_rtnl_sent_count, 1);
    }
    {
        link_get g(0, {});
        EXPECT_EQ(g.run(), -EINVAL);
    }
    {
        link_get g(9999, {});
        EXPECT_EQ(g.run(), -ENODEV);
    }
    {
        link_get g(0, {{IFLA_IFNAME, "nope"}});
        EXPECT_EQ(g.run(), -ENODEV);
    }
    // The same request is sent twice. An attribute that does not help to select a link is an error
    // under strict checking and is ignored otherwise, so that senders which add such attributes
    // keep working.
    for (bool strict : {true, false}) {
        seam_rtnl_strict = strict;
        link_get g(dev->ifindex, {{IFLA_MTU, "abc"}});
        if (strict) {
            EXPECT_EQ(g.run(), -EINVAL);
            EXPECT_STREQ(g.ack.msg, "Unsupported attribute in get link request");
        } else {
            EXPECT_EQ(g.run(), 0);
        }
    }
    seam_rtnl_strict = false;
    {
        // Strict checking is off again here, so this refusal holds in both modes: ignoring a
        // name-space selector would answer for the wrong name space.
        link_get g(dev->ifindex, {{IFLA_NET_NS_PID, "abc"}});
        EXPECT_EQ(g.run(), -EOPNOTSUPP);
        EXPECT_STREQ(g.ack.msg, "specified netns attribute not supported");
    }
}

// A dump of type 18 over several devices, one small buffer at a time.
struct link_dump {
    sock ksk{};
    sock usk{};
    skbuff *req;
    netlink_ack_info ack{};
    // The callback lives as long as the struct and carries the dump's position from one step() to
    // the next. A new dump needs a new object, as the filtered one below does.
    netlink_callback cb = {};
    // Builds the dump request once. The callback keeps pointers to the message and to ack, so the
    // request buffer is freed only in the destructor. A master of 0 adds no attribute and gives an
    // unfiltered dump.
    explicit link_dump(int master)
    {
        ksk.sk_net = &init_net;
        usk.sk_net = &init_net;
        req = alloc_skb(256, GFP_KERNEL);
        req->sk = &ksk;
        netlink_cb(req)->sk = &usk;
        nlmsghdr *h = nlmsg_put(req, 77, 5, RTM_GETLINK, sizeof(ifinfomsg), NLM_F_REQUEST | NLM_F_DUMP);
        memset(nlmsg_data(h), 0, sizeof(ifinfomsg));
        if (master) {
            EXPECT_EQ(nla_put_u32(req, IFLA_MASTER, (u32)master), 0);
        }
        nlmsg_end(req, h);
        cb.skb = req;
        cb.nlh = h;
        cb.extack = &ack;
    }
    ~link_dump() { kfree_skb(req); }
    // The indexes and flags of the messages one buffer of `room` bytes got.
    int step(unsigned int room, std::vector<int> *idx, std::vector<u16> *flags)
    {
        // Each step uses a fresh buffer but the same callback, as the kernel does between two
        // reads of a dump. The return value is positive while there may be more and 0 at the end.
        skbuff *out = alloc_skb(room, GFP_KERNEL);
        out->sk = &ksk;
        rtnl_lock();
        const int ret = rtnl_link_dump_request(out, &cb);
        rtnl_unlock();
        // Walks the messages by their aligned length. The condition asks for a whole header before
        // reading one, so the loop also ends cleanly on an empty buffer, which the last step
        // produces.
        for (unsigned int off = 0; off + NLMSG_HDRLEN <= out->len;) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(out->data + off);
            idx->push_back(static_cast<const ifinfomsg *>(nlmsg_data(h))->ifi_index);
            flags->push_back(h->nlmsg_flags);
            off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
        }
        kfree_skb(out);
        return ret;
    }
};

// Five devices, the four made here and "lo", go through buffers that hold one message each, so the
// dump has to stop and resume after every device. Repeating or skipping one at a resume point
// would show in the counts per index.
TEST_F(RtnlLink, dump_resumes_after_a_full_buffer_and_a_master_filter_marks_every_message)
{
    std::vector<net_device *> d;
    for (int i = 0; i < 4; i++)
        d.push_back(add(("rd" + std::to_string(i)).c_str()));
    skbuff *one = alloc_skb(4096, GFP_KERNEL);
    // One message is measured to size the buffers: its length plus 8 bytes lets a slightly longer
    // message pass while a second one cannot follow. Adding attributes to link messages does not
    // break the test, because the size is not a constant.
    ASSERT_EQ(fill(one, d[0]), 0);
    // Room for one message per buffer (two never fit).
    const unsigned int room = one->len + 8;
    kfree_skb(one);
    link_dump dump(0);
    std::vector<int> idx;
    std::vector<u16> flags;
    int rounds = 0;
    // The bound on rounds ends the test if the cursor does not advance, in which case every step
    // would return the same device again.
    while (dump.step(room, &idx, &flags) > 0 && rounds < 20)
        rounds++;
    // Every device exactly once, one per buffer, and "lo" too.
    EXPECT_EQ(idx.size(), d.size() + 1);
    // Index 1 is the loopback device, which exists beside the fixture's own devices and accounts
    // for the extra one in the total.
    EXPECT_EQ(std::count(idx.begin(), idx.end(), 1), 1);
    for (net_device *x : d)
        EXPECT_EQ(std::count(idx.begin(), idx.end(), x->ifindex), 1) << x->name;
    for (u16 f : flags)
        EXPECT_EQ(f, NLM_F_MULTI);

    // Master filter: only the master's ports, every message marked.
    rtnl_lock();
    // Makes d[1] a port of d[0]. The filter is on the master's index, so the dump must hold d[1]
    // and leave out d[0] itself.
    ASSERT_EQ(netdev_master_upper_dev_link(d[1], d[0], nullptr, nullptr, nullptr), 0);
    rtnl_unlock();
    link_dump filtered(d[0]->ifindex);
    idx.clear();
    flags.clear();
    // rounds is not reset after the first dump, so the limit of 40 covers both loops together and
    // leaves this one at least 20 steps.
    while (filtered.step(4096, &idx, &flags) > 0 && rounds < 40)
        rounds++;
    EXPECT_EQ(idx, std::vector<int>{d[1]->ifindex});
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0], NLM_F_MULTI | NLM_F_DUMP_FILTERED);
    rtnl_lock();
    // The link is removed before teardown, which unregisters the devices one after the other and
    // should not meet a master that still has a port.
    netdev_upper_dev_unlink(d[1], d[0]);
    rtnl_unlock();
}

} // namespace

namespace {

// A test-only link kind whose devices can be deleted over netlink.
rtnl_link_kind ktest_kind = {.list = {nullptr, nullptr}, .kind = "ktest", .setup = link_setup};

// Adds a registered link kind and a general way to call a request handler. It is the base of the
// statistics, set-link and new-link suites, which therefore all find "ktest" registered.
class RtnlKind : public RtnlLink {
protected:
    void SetUp() override
    {
        RtnlLink::SetUp();
        // The kind stays registered for the life of the binary while the fixture is rebuilt for
        // each test. Registering it again would return -EEXIST, so a static remembers that it was
        // done.
        static bool registered;
        if (!registered) {
            registered = true;
            ASSERT_EQ(rtnl_link_register(&ktest_kind), 0);
        }
    }
    net_device *add_kind(const char *name)
    {
        // The device is registered as a plain one first and given its kind afterwards, so creation
        // does not go through the kind. Deleting it later does, which is what the tests using it
        // are about.
        net_device *dev = add(name);
        dev->rtnl_link_ops = &ktest_kind;
        dev->needs_free_netdev = true; // as a kind's devices: freed at the end of teardown
        return dev;
    }
    // A link request of `type` for index with attributes, dispatched in
    // init_net with the mutex held as the dispatcher would.
    int request(int (*fn)(skbuff *, nlmsghdr *, netlink_ack_info *), int type, int index,
                void (*attrs)(skbuff *, void *) = nullptr, void *arg = nullptr)
    {
        // An index of 0 leaves the choice of device to the attributes. These are added by a plain
        // function with a void pointer, since a function pointer cannot carry captured values. The
        // buffer is freed before returning, so results are read from ack and the seam's log.
        skbuff *skb = alloc_skb(512, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &ksk;
        nlmsghdr *h = nlmsg_put(skb, 77, 3, type, sizeof(ifinfomsg), NLM_F_REQUEST);
        memset(nlmsg_data(h), 0, sizeof(ifinfomsg));
        static_cast<ifinfomsg *>(nlmsg_data(h))->ifi_index = index;
        if (attrs)
            attrs(skb, arg);
        nlmsg_end(skb, h);
        ack = {};
        seam_rtnl_sent_count = 0;
        rtnl_lock();
        const int err = fn(skb, h, &ack);
        rtnl_unlock();
        kfree_skb(skb);
        return err;
    }
    // Devices the test deleted leave the fixture's list.
    void forget(net_device *dev) { for (size_t i = 0; i < devs.size(); i++)
            if (devs[i] == dev)
                devs.erase(devs.begin() + (long)i); }
    // Set by an initialiser because the name space must be in place before any request is built.
    // It belongs to the fixture, so every buffer pointing at it has to be freed within the test.
    sock ksk = [] {
        sock s{};
        s.sk_net = &init_net;
        return s;
    }();
    netlink_ack_info ack{};
};

// The two extra kinds are local objects. That is sound because both registrations must fail: an
// accepted one would leave a pointer to the stack in the global list after the test returned.
TEST_F(RtnlKind, kind_names_are_unique_and_type_limits_hold)
{
    rtnl_link_kind twin = {.list = {nullptr, nullptr}, .kind = "ktest"};
    EXPECT_EQ(rtnl_link_register(&twin), -EEXIST);
    rtnl_link_kind wide = {.list = {nullptr, nullptr}, .kind = "kwide", .maxtype = 51};
    EXPECT_EQ(rtnl_link_register(&wide), -EINVAL);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    // Kinds are looked up under the mutex that guards their list. The refused "kwide" must not be
    // found, so the refusal happened before the kind was linked in.
    rtnl_lock();
    EXPECT_EQ(rtnl_link_kind_find("kwide"), nullptr);
    EXPECT_EQ(rtnl_link_kind_find("ktest"), &ktest_kind);
    rtnl_unlock();
    // A kind with set-up can always be deleted.
    EXPECT_NE(ktest_kind.dellink, nullptr);
}

void put_group(skbuff *skb, void *g) { EXPECT_EQ(nla_put_u32(skb, IFLA_GROUP, *static_cast<u32 *>(g)), 0); }
void put_name(skbuff *skb, void *n)
{
    const char *s = static_cast<const char *>(n);
    EXPECT_EQ(nla_put(skb, IFLA_IFNAME, (int)strlen(s) + 1, s), 0);
}

// A group request first checks every member and deletes only if all can be deleted. With plain and
// k1 both in group 5, plain has no kind, so the request fails and k1 is still there. Once plain
// has left the group, the same request deletes k1. Group 0, where devices start, cannot be deleted
// this way.
TEST_F(RtnlKind, delete_goes_through_the_kind_and_a_group_is_all_or_nothing)
{
    net_device *plain = add("kp0");
    net_device *k1 = add_kind("kk1");
    net_device *k2 = add_kind("kk2");
    // Saved now because a successful delete frees the device. Afterwards k1 serves only as a value
    // to compare in forget() and must not be followed.
    const int k1_index = k1->ifindex;
    EXPECT_EQ(request(rtnl_link_delete_request, RTM_DELLINK, plain->ifindex), -EOPNOTSUPP);
    EXPECT_EQ(request(rtnl_link_delete_request, RTM_DELLINK, 0), -EINVAL);
    EXPECT_EQ(request(rtnl_link_delete_request, RTM_DELLINK, 9999), -ENODEV);
    EXPECT_EQ(request(rtnl_link_delete_request, RTM_DELLINK, 0, put_name, (void *)"nope"), -ENODEV);
    u32 group = 0;
    EXPECT_EQ(request(rtnl_link_delete_request, RTM_DELLINK, 0, put_group, &group), -EPERM);
    group = 5;
    EXPECT_EQ(request(rtnl_link_delete_request, RTM_DELLINK, 0, put_group, &group), -ENODEV);
    plain->group = k1->group = 5;
    EXPECT_EQ(request(rtnl_link_delete_request, RTM_DELLINK, 0, put_group, &group), -EOPNOTSUPP);
    EXPECT_EQ(__dev_get_by_index(&init_net, k1_index), k1);
    plain->group = 0;
    EXPECT_EQ(request(rtnl_link_delete_request, RTM_DELLINK, 0, put_group, &group), 0);
    forget(k1);
    EXPECT_EQ(__dev_get_by_index(&init_net, k1_index), nullptr);
    // The device said goodbye on group 1 before it went.
    bool dellink = false;
    // Deleting a device can send several messages, so the whole log is searched for one that has
    // both the delete type and the link group, without fixing its position.
    for (int i = 0; i < seam_rtnl_sent_count; i++) {
        nlmsghdr h;
        memcpy(&h, seam_rtnl_log[i].bytes, sizeof h);
        dellink |= h.nlmsg_type == RTM_DELLINK && seam_rtnl_log[i].group == RTNLGRP_LINK;
    }
    EXPECT_TRUE(dellink);
    EXPECT_EQ(request(rtnl_link_delete_request, RTM_DELLINK, 0, put_name, (void *)"kk2"), 0);
    forget(k2);
}

struct prop {
    int type;
    const char *name;
};
// The argument is an array of names ended by a null pointer. All names go into one property list,
// so a single request can carry several.
void put_props(skbuff *skb, void *p)
{
    const auto *names = static_cast<const char *const *>(p);
    netlink_attribute *list = nla_nest_start(skb, IFLA_PROP_LIST);
    for (; *names; names++)
        EXPECT_EQ(nla_put(skb, IFLA_ALT_IFNAME, (int)strlen(*names) + 1, *names), 0);
    nla_nest_end(skb, list);
}

// The first request adds two names but sends one message, so the announcement belongs to the
// request and not to the name. A request that fails, or that has no property list, sends none.
TEST_F(RtnlKind, alternative_names_are_added_and_removed_with_one_announcement)
{
    net_device *a = add("pa0");
    net_device *b = add("pb0");
    // State changes are announced for devices that are up.
    rtnl_lock();
    ASSERT_EQ(dev_open(a, nullptr), 0);
    ASSERT_EQ(dev_open(b, nullptr), 0);
    rtnl_unlock();
    const char *two[] = {"pa0-x", "pa0-y", nullptr};
    EXPECT_EQ(request(rtnl_link_property_add, RTM_NEWLINKPROP, a->ifindex, put_props, two), 0);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(seam_rtnl_log[0].group, RTNLGRP_LINK);
    rtnl_lock();
    EXPECT_EQ(rtnl_find_dev_by_name(&init_net, nullptr, nullptr, "pa0-y"), a);
    rtnl_unlock();
    // Taken by another device: the error, and no announcement.
    const char *taken[] = {"pa0-x", nullptr};
    // The name already belongs to the other device, and names are shared between devices of a name
    // space, so the add gives -EEXIST. The same array is then used to remove the name from the
    // device that holds it.
    EXPECT_EQ(request(rtnl_link_property_add, RTM_NEWLINKPROP, b->ifindex, put_props, taken), -EEXIST);
    EXPECT_EQ(seam_rtnl_sent_count, 0);
    EXPECT_EQ(request(rtnl_link_property_remove, RTM_DELLINKPROP, a->ifindex, put_props, taken), 0);
    rtnl_lock();
    EXPECT_EQ(rtnl_find_dev_by_name(&init_net, nullptr, nullptr, "pa0-x"), nullptr);
    rtnl_unlock();
    // Without a property list nothing changes and nothing is said.
    EXPECT_EQ(request(rtnl_link_property_add, RTM_NEWLINKPROP, a->ifindex), 0);
    EXPECT_EQ(seam_rtnl_sent_count, 0);
    EXPECT_EQ(request(rtnl_link_property_add, RTM_NEWLINKPROP, 0), -EINVAL);
}

// The event attribute of the link message a device event produced.
int event_of_notification(net_device *dev, unsigned long event)
{
    // Feeds one event to the notifier and returns the event code of the resulting message, or 0 if
    // the message has no such attribute. Any other number of messages n than one gives -1 - n: -1
    // for none and -3 for two.
    seam_rtnl_sent_count = 0;
    netdev_notifier_info info = {dev, nullptr};
    rtnl_lock();
    EXPECT_EQ(rtnl_netdev_event(nullptr, event, &info), NOTIFY_DONE);
    rtnl_unlock();
    if (seam_rtnl_sent_count != 1)
        return -1 - seam_rtnl_sent_count;
    const auto *h = reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[0].bytes);
    EXPECT_EQ(h->nlmsg_type, RTM_NEWLINK);
    EXPECT_EQ(seam_rtnl_log[0].group, RTNLGRP_LINK);
    // The kept bytes are the message's start: search them.
    const unsigned int kept = seam_rtnl_log[0].len < sizeof seam_rtnl_log[0].bytes ? seam_rtnl_log[0].len
                                                                                     : sizeof seam_rtnl_log[0].bytes;
    // The log may hold just the start of a long message, so the search is limited to the kept
    // bytes and not to nlmsg_len. The 16 is the size of the ifinfomsg that follows the header.
    const auto *attrs = reinterpret_cast<const netlink_attribute *>(seam_rtnl_log[0].bytes + NLMSG_HDRLEN + 16);
    const netlink_attribute *ev = nla_find(attrs, (int)kept - NLMSG_HDRLEN - 16, IFLA_EVENT);
    return ev ? (int)nla_get_u32(ev) : 0;
}

// Three results are told apart: a message with a code, a message without one (a name change gives
// 0) and no message at all (NETDEV_UP gives -1). The numbers are those user space receives, so
// they must stay as they are.
TEST_F(RtnlKind, device_events_become_link_messages_with_their_codes)
{
    net_device *dev = add("ev0");
    EXPECT_EQ(event_of_notification(dev, NETDEV_NOTIFY_PEERS), 4);
    EXPECT_EQ(event_of_notification(dev, NETDEV_REBOOT), 1);
    EXPECT_EQ(event_of_notification(dev, NETDEV_CHANGEINFODATA), 6);
    EXPECT_EQ(event_of_notification(dev, NETDEV_CHANGENAME), 0);
    EXPECT_EQ(event_of_notification(dev, NETDEV_UP), -1); // not one of the thirteen
    // The state is faked to check that a device on its way out is not announced as a new link,
    // either through the notifier or by a direct call. It is restored because teardown needs the
    // real state to unregister the device.
    const u8 saved = dev->reg_state;
    dev->reg_state = NETREG_UNREGISTERING;
    EXPECT_EQ(event_of_notification(dev, NETDEV_NOTIFY_PEERS), -1);
    rtnl_lock();
    rtmsg_link_notify(RTM_NEWLINK, dev, 0, GFP_KERNEL);
    rtnl_unlock();
    EXPECT_EQ(seam_rtnl_sent_count, 0);
    dev->reg_state = saved;
}

} // namespace

namespace {

// A kind whose statistics are 20 u32 attributes, written from the private
// cursor on, so a dump can stop and resume inside them.
int xstats_fill(skbuff *skb, const net_device *, int *prividx, int attr)
{
    // The cursor moves on only after an attribute was written. When one does not fit, *prividx
    // still names it, and the next buffer starts with that one. Attribute types begin at 1 and
    // values at 100, so cursor 7 writes type 8 with value 107.
    EXPECT_EQ(attr, 2);
    for (; *prividx < 20; ++*prividx)
        if (nla_put_u32(skb, *prividx + 1, (u32)(100 + *prividx)))
            return -EMSGSIZE;
    return 0;
}
// Matches what the fill writes: 20 attributes of 4 header bytes and 4 value bytes each, 160 bytes
// in total.
size_t xstats_size(const net_device *, int) { return 20 * 8; }
rtnl_link_kind kstats_kind = {.list = {nullptr, nullptr}, .kind = "kstats", .setup = link_setup,
                              .get_linkxstats_size = xstats_size, .fill_linkxstats = xstats_fill};

class RtnlStats : public RtnlKind {
protected:
    // A statistics request; the reply comes back through the unicast fake.
    int get(int index, u32 mask, u16 pad = 0, bool extra = false)
    {
        // The last two parameters exist to break the request: pad fills a header field that should
        // be 0, and extra adds an attribute after the header. Both are harmless without strict
        // checking, so the normal cases leave them at their defaults.
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->portid = 77;
        nlmsghdr *h = nlmsg_put(skb, 77, 1, RTM_GETSTATS, sizeof(if_stats_msg), NLM_F_REQUEST);
        auto *m = static_cast<if_stats_msg *>(nlmsg_data(h));
        *m = {0, 0, pad, (u32)index, mask};
        if (extra) {
            EXPECT_EQ(nla_put_u32(skb, 1, 1), 0);
        }
        nlmsg_end(skb, h);
        ack = {};
        seam_rtnl_sent_count = 0;
        rtnl_lock();
        const int err = rtnl_stats_get_request(skb, h, &ack);
        rtnl_unlock();
        kfree_skb(skb);
        return err;
    }
    // The attribute types of the kept reply.
    static std::vector<int> reply_types()
    {
        // Reads the first logged message, so it is meaningful only right after a get() that
        // returned 0. After a failed one the log still holds an older reply.
        std::vector<int> t;
        const auto *h = reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[0].bytes);
        EXPECT_EQ(h->nlmsg_type, RTM_NEWSTATS);
        const netlink_attribute *a;
        int rem;
        nla_for_each_attr(a, nlmsg_attrdata(h, sizeof(if_stats_msg)), nlmsg_attrlen(h, sizeof(if_stats_msg)), rem)
            t.push_back(nla_type(a));
        return t;
    }
};

// Bit n of the mask selects attribute type n + 1: 0x1 gives type 1 and 0x10 gives type 5. A
// selected group without data is normally left out, but the family nest is sent even when empty.
// Bit 0x20 is unknown and gives an empty reply, or an error under strict checking.
TEST_F(RtnlStats, get_answers_what_the_mask_selects_and_strict_checks_refuse_the_rest)
{
    net_device *dev = add("st0");
    EXPECT_EQ(get(dev->ifindex, 0x1), 0);
    EXPECT_EQ(reply_types(), std::vector<int>{1});
    EXPECT_EQ(get(dev->ifindex, 0x2 | 0x8), 0); // no kind, no offload
    EXPECT_TRUE(reply_types().empty());
    EXPECT_EQ(get(dev->ifindex, 0x10), 0); // the family nest, empty
    EXPECT_EQ(reply_types(), std::vector<int>{5});
    EXPECT_EQ(get(0, 0x1), -EINVAL);
    EXPECT_EQ(get(9999, 0x1), -ENODEV);
    EXPECT_EQ(get(dev->ifindex, 0), -EINVAL);
    EXPECT_EQ(get(dev->ifindex, 0x20), 0);
    EXPECT_TRUE(reply_types().empty());
    seam_rtnl_strict = true;
    const struct {
        u32 mask;
        u16 pad;
        bool extra;
        const char *text;
    } refused[] = {
        {0x20, 0, false, "Invalid stats requested through filter mask"},
        {0x1, 1, false, "Invalid values in header for stats dump request"},
        {0x1, 0, true, "Invalid attributes after stats header"},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(get(dev->ifindex, r.mask, r.pad, r.extra), -EINVAL);
        EXPECT_STREQ(ack.msg, r.text);
    }
    seam_rtnl_strict = false;
}

// The 160 bytes of kind statistics do not fit one 120-byte buffer, so the dump has to stop within
// one device. It must keep both the device and the kind's private cursor, and the next buffer
// repeats the headers and goes on with the next attribute.
TEST_F(RtnlStats, a_dump_resumes_inside_the_statistics_of_a_kind)
{
    static bool registered;
    if (!registered) {
        registered = true;
        ASSERT_EQ(rtnl_link_register(&kstats_kind), 0);
    }
    net_device *dev = add("st1");
    dev->rtnl_link_ops = &kstats_kind;
    skbuff *req = alloc_skb(128, GFP_KERNEL);
    nlmsghdr *h = nlmsg_put(req, 77, 1, RTM_GETSTATS, sizeof(if_stats_msg), NLM_F_REQUEST | NLM_F_DUMP);
    *static_cast<if_stats_msg *>(nlmsg_data(h)) = {0, 0, 0, 0, 0x2};
    nlmsg_end(req, h);
    netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = h;
    cb.extack = &ack;
    // Values of the kind's attributes in the order the buffers carried them.
    std::vector<u32> seen;
    // Declared outside the loop because the loop condition and the final check both read it. A
    // last value of 0 proves that the dump finished and was not cut off by the limit of 50 rounds.
    int ret;
    int rounds = 0;
    do {
        skbuff *out = alloc_skb(120, GFP_KERNEL);
        out->sk = &ksk;
        rtnl_lock();
        ret = rtnl_stats_dump_request(out, &cb);
        rtnl_unlock();
        for (unsigned int off = 0; off < out->len;) {
            const auto *m = reinterpret_cast<const nlmsghdr *>(out->data + off);
            const auto *ifsm = static_cast<const if_stats_msg *>(nlmsg_data(m));
            const netlink_attribute *x =
                nla_find(nlmsg_attrdata(m, sizeof(*ifsm)), nlmsg_attrlen(m, sizeof(*ifsm)), 2);
            // The dump covers all devices, and those without this kind have no attribute of type
            // 2. The walk over the nest therefore runs for the test's device only, and its values
            // are appended in buffer order.
            if ((int)ifsm->ifindex == dev->ifindex && x) {
                const netlink_attribute *a;
                int rem;
                nla_for_each_attr(a, static_cast<const netlink_attribute *>(nla_data(x)), nla_len(x), rem)
                    seen.push_back(nla_get_u32(a));
            }
            off += (unsigned int)nlmsg_align((int)m->nlmsg_len);
        }
        kfree_skb(out);
    } while (ret > 0 && ++rounds < 50);
    EXPECT_EQ(ret, 0);
    ASSERT_EQ(seen.size(), 20u);
    for (u32 i = 0; i < 20; i++)
        EXPECT_EQ(seen[i], 100 + i);
    EXPECT_GT(rounds, 1); // it did not fit one buffer
    kfree_skb(req);

    // A strict dump naming a device is refused.
    skbuff *bad = alloc_skb(128, GFP_KERNEL);
    h = nlmsg_put(bad, 77, 1, RTM_GETSTATS, sizeof(if_stats_msg), NLM_F_REQUEST | NLM_F_DUMP);
    *static_cast<if_stats_msg *>(nlmsg_data(h)) = {0, 0, 0, (u32)dev->ifindex, 0x1};
    nlmsg_end(bad, h);
    netlink_callback scb = {};
    scb.skb = bad;
    scb.nlh = h;
    scb.extack = &ack;
    // For a dump, strictness comes from the callback, not from the seam's flag that the single
    // request uses. A dump covers every device, so a non-zero index in its header is a
    // contradiction that only strict checking reports.
    scb.strict_check = true;
    skbuff *out = alloc_skb(512, GFP_KERNEL);
    out->sk = &ksk;
    rtnl_lock();
    EXPECT_EQ(rtnl_stats_dump_request(out, &scb), -EINVAL);
    rtnl_unlock();
    EXPECT_STREQ(ack.msg, "Invalid values in header for stats dump request");
    kfree_skb(out);
    kfree_skb(bad);
}

} // namespace

namespace {

// A set-link request: header flags/change, then attributes a test adds.
struct set_req {
    // Owns the buffer, and h points into it. Attributes are appended at the end by the chained
    // helpers, and run() fixes the final length, so whatever the request needs must be added
    // before run().
    skbuff *skb = alloc_skb(512, GFP_KERNEL);
    nlmsghdr *h;
    set_req(int index, u32 flags = 0, u32 change = 0, u16 nlflags = NLM_F_REQUEST, int type = RTM_SETLINK)
    {
        h = nlmsg_put(skb, 77, 3, type, sizeof(ifinfomsg), nlflags);
        // The whole fixed part is assigned at once, in the order family, padding, type, index,
        // flags, change. This also clears the fields a test does not set, which nlmsg_put does not
        // promise.
        auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(h));
        *ifm = {0, 0, 0, index, flags, change};
    }
    ~set_req() { kfree_skb(skb); }
    // The helpers return the object itself, so a request can be written as one chain in the order
    // its attributes appear in the message.
    set_req &u32a(int type, u32 v)
    {
        EXPECT_EQ(nla_put_u32(skb, type, v), 0);
        return *this;
    }
    set_req &u8a(int type, u8 v)
    {
        EXPECT_EQ(nla_put_u8(skb, type, v), 0);
        return *this;
    }
    set_req &str(int type, const char *s)
    {
        EXPECT_EQ(nla_put(skb, type, (int)strlen(s) + 1, s), 0);
        return *this;
    }
    // A nest holding one u32 attribute.
    set_req &nest_u32(int type, int inner, u32 v)
    {
        netlink_attribute *n = nla_nest_start(skb, type);
        EXPECT_EQ(nla_put_u32(skb, inner, v), 0);
        nla_nest_end(skb, n);
        return *this;
    }
    // A link-kind block naming the kind, with one u32 of kind data.
    set_req &kind(const char *k, int data_type = 0, u32 v = 0)
    {
        // Nests the kind's name, and its data if there is any, in one link-info block. A data_type
        // of 0 means no data block at all, which the handlers treat differently from an empty one.
        netlink_attribute *li = nla_nest_start(skb, IFLA_LINKINFO);
        str(IFLA_INFO_KIND, k);
        if (data_type)
            nest_u32(IFLA_INFO_DATA, data_type, v);
        nla_nest_end(skb, li);
        return *this;
    }
    int run(sock *ksk, netlink_ack_info *ack,
            int (*fn)(skbuff *, nlmsghdr *, netlink_ack_info *) = rtnl_link_set_request)
    {
        // Writes the final message length now that all attributes are in place. A handler reading
        // the message before this would not see them.
        nlmsg_end(skb, h);
        skb->sk = ksk;
        *ack = {};
        // Count, log and acknowledgement are cleared for each run, so a test with several requests
        // can check each one's messages and warnings separately.
        seam_rtnl_sent_count = 0;
        seam_log_clear();
        rtnl_lock();
        const int err = fn(skb, h, ack);
        rtnl_unlock();
        return err;
    }
};

using RtnlSet = RtnlKind;

// With index 0 the name is a selector and the device keeps it. With an index the device is already
// chosen, so the same attribute becomes its new name.
TEST_F(RtnlSet, names_select_or_rename_as_the_index_says)
{
    net_device *dev = add("sl0");
    const int index = dev->ifindex;
    {
        set_req r(0);
        r.str(IFLA_IFNAME, "sl0").u32a(IFLA_TXQLEN, 77);
        EXPECT_EQ(r.run(&ksk, &ack), 0);
        EXPECT_STREQ(dev->name, "sl0");
        EXPECT_EQ(dev->tx_queue_len, 77u);
    }
    {
        set_req r(index);
        r.str(IFLA_IFNAME, "sl0-new");
        EXPECT_EQ(r.run(&ksk, &ack), 0);
        EXPECT_STREQ(dev->name, "sl0-new");
    }
    {
        set_req r(0);
        EXPECT_EQ(r.run(&ksk, &ack), -EINVAL);
        set_req missing(9999);
        EXPECT_EQ(missing.run(&ksk, &ack), -ENODEV);
    }
}

// Changes are applied one after the other and are not rolled back. The MTU of 1400 is in place
// when the size 65537 is refused, so the error comes with a warning that part of the request took
// effect. The second request fails before any change and must stay silent.
TEST_F(RtnlSet, a_late_failure_keeps_earlier_changes_and_warns)
{
    net_device *dev = add("sl1");
    set_req r(dev->ifindex);
    r.u32a(IFLA_MTU, 1400).u32a(IFLA_GSO_MAX_SIZE, 65537);
    EXPECT_EQ(r.run(&ksk, &ack), -EINVAL);
    EXPECT_EQ(dev->mtu, 1400u);
    EXPECT_NE(strstr(seam_log(), "A link change request failed with some changes committed already. Interface sl1"),
              nullptr);
    set_req segs(dev->ifindex);
    segs.u32a(IFLA_GSO_MAX_SEGS, 65536);
    EXPECT_EQ(segs.run(&ksk, &ack), -EINVAL);
    // Nothing was changed before it: no warning.
    EXPECT_EQ(strstr(seam_log(), "A link change request failed"), nullptr);
}

// The device has to be up, since state changes of a device that is down are not announced. Setting
// the alias then sends one message, while a new MTU counts as a change that needs none from this
// path.
TEST_F(RtnlSet, only_notify_changes_announce_the_state)
{
    net_device *dev = add("sl2");
    rtnl_lock();
    ASSERT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    {
        set_req r(dev->ifindex);
        r.str(IFLA_IFALIAS, "wan");
        EXPECT_EQ(r.run(&ksk, &ack), 0);
        EXPECT_EQ(seam_rtnl_sent_count, 1);
    }
    {
        set_req r(dev->ifindex);
        r.u32a(IFLA_MTU, 1300);
        EXPECT_EQ(r.run(&ksk, &ack), 0);
        EXPECT_EQ(seam_rtnl_sent_count, 0);
    }
}

// A move that is not allowed is ignored, not reported: the request still returns 0 and the state
// stays. For example, 5 to 6 succeeds with the dormant bit clear and is ignored with it set.
TEST_F(RtnlSet, operational_state_moves_only_along_allowed_transitions)
{
    net_device *dev = add("sl3");
    const struct {
        u8 from;
        bool dormant;
        u8 req;
        u8 want;
    } cases[] = {
        {5, false, 6, 6}, {5, true, 6, 5}, {2, false, 5, 2}, {6, false, 5, 5}, {0, false, 4, 4}, {6, false, 3, 6},
    };
    for (const auto &c : cases) {
        // State and dormant bit are written straight into the device, so each row starts from its
        // own state and does not depend on the one before.
        dev->operstate = c.from;
        if (c.dormant)
            dev->state |= 1ul << __LINK_STATE_DORMANT;
        else
            dev->state &= ~(1ul << __LINK_STATE_DORMANT);
        set_req r(dev->ifindex);
        r.u8a(IFLA_OPERSTATE, c.req);
        EXPECT_EQ(r.run(&ksk, &ack), 0);
        EXPECT_EQ(dev->operstate, c.want) << (int)c.from << "->" << (int)c.req;
    }
    dev->state &= ~(1ul << __LINK_STATE_DORMANT);
}

TEST_F(RtnlSet, malformed_blocks_are_refused)
{
    net_device *dev = add("sl4");
    {
        // A VF block without any known attribute.
        set_req r(dev->ifindex);
        netlink_attribute *list = nla_nest_start(r.skb, IFLA_VFINFO_LIST);
        netlink_attribute *vf = nla_nest_start(r.skb, 1);
        EXPECT_EQ(nla_put_u32(r.skb, 8 | NLA_F_NESTED, 0), 0);
        nla_nest_end(r.skb, vf);
        nla_nest_end(r.skb, list);
        EXPECT_EQ(r.run(&ksk, &ack), -EINVAL);
    }
    // The two values fail for different reasons: 0x6 combines two bits and 0x20 is one bit outside
    // those accepted. Each needs a new request, because attributes cannot be taken out of a built
    // one.
    for (u32 flags : {0x6u, 0x20u}) {
        set_req r(dev->ifindex);
        r.nest_u32(IFLA_XDP, IFLA_XDP_FLAGS, flags);
        EXPECT_EQ(r.run(&ksk, &ack), -EINVAL) << flags;
    }
    {
        set_req r(dev->ifindex);
        netlink_attribute *x = nla_nest_start(r.skb, IFLA_XDP);
        // Here the flags come with a program descriptor, but without the further attribute that
        // 0x10 calls for, so the block is incomplete and refused.
        EXPECT_EQ(nla_put_u32(r.skb, IFLA_XDP_FLAGS, 0x10), 0);
        EXPECT_EQ(nla_put_s32(r.skb, IFLA_XDP_FD, 3), 0);
        nla_nest_end(r.skb, x);
        EXPECT_EQ(r.run(&ksk, &ack), -EINVAL);
    }
    {
        set_req r(dev->ifindex);
        r.u8a(IFLA_PROTO_DOWN, 1);
        EXPECT_EQ(r.run(&ksk, &ack), -EOPNOTSUPP);
        EXPECT_STREQ(ack.msg, "Protodown not supported by device");
    }
    {
        // Moving to the master it already has is nothing to do.
        net_device *m = add("sl4m");
        rtnl_lock();
        ASSERT_EQ(netdev_master_upper_dev_link(dev, m, nullptr, nullptr, nullptr), 0);
        rtnl_unlock();
        set_req r(dev->ifindex);
        r.u32a(IFLA_MASTER, (u32)m->ifindex);
        EXPECT_EQ(r.run(&ksk, &ack), 0);
        set_req other(dev->ifindex);
        other.u32a(IFLA_MASTER, 0);
        EXPECT_EQ(other.run(&ksk, &ack), -EOPNOTSUPP); // the master cannot release ports
        rtnl_lock();
        // The test linked the two devices directly, so it also has to separate them directly: the
        // request above was refused and the link is still in place.
        netdev_upper_dev_unlink(dev, m);
        rtnl_unlock();
    }
}

} // namespace

namespace {

// A kind that new link creates: two transmit queues by default, one u32
// of kind data that validate refuses at 0xbad and change-link records.
u32 knew_changed;
// data is null when the request has no kind data, and data[1] is null when the block lacks that
// attribute, so both are checked before the value is read. The message text set here must reach
// the sender unchanged.
int knew_validate(const netlink_attribute *[], const netlink_attribute *data[], netlink_ack_info *ack)
{
    if (data && data[1] && nla_get_u32(data[1]) == 0xbad) {
        ack->msg = "bad kind data";
        return -EINVAL;
    }
    return 0;
}
// Leaves a trace for the test: the value received, or 0xffffffff if it was called without data.
// The fixture resets the variable to 0, so 0 means it was not called.
int knew_changelink(net_device *, const netlink_attribute *[], const netlink_attribute *data[], netlink_ack_info *)
{
    knew_changed = data && data[1] ? nla_get_u32(data[1]) : 0xffffffffu;
    return 0;
}
// Devices made by a request have no owner in the test that would free them, so they are marked to
// be freed at the end of unregistration.
void knew_setup(net_device *dev)
{
    link_setup(dev);
    dev->needs_free_netdev = true;
}
unsigned int knew_tx_queues() { return 2; }
// A policy field has to be set inside a constant expression, which is done here in a function. The
// array below is indexed by attribute type, so it has maxtype + 1 = 2 entries and entry 0 is
// unused.
constexpr nla_policy knew_u32()
{
    nla_policy p{};
    p.type = NLA_TYPE_U32;
    return p;
}
constexpr nla_policy knew_policy[2] = {{}, knew_u32()};
rtnl_link_kind knew_kind = {.list = {nullptr, nullptr}, .kind = "knew", .setup = knew_setup, .maxtype = 1,
                            .policy = knew_policy, .validate = knew_validate, .changelink = knew_changelink,
                            .get_num_tx_queues = knew_tx_queues};
// Can be registered and found by name, but has no set-up function, so creating a device of it must
// be refused.
rtnl_link_kind knosetup_kind = {.list = {nullptr, nullptr}, .kind = "knosetup"};

constexpr u16 NEW_CREATE = NLM_F_REQUEST | NLM_F_CREATE;

class RtnlNew : public RtnlKind {
protected:
    // The two kinds are registered once per binary, as "ktest" is, while knew_changed is cleared
    // for every test.
    void SetUp() override
    {
        RtnlKind::SetUp();
        static bool registered;
        if (!registered) {
            registered = true;
            ASSERT_EQ(rtnl_link_register(&knew_kind), 0);
            ASSERT_EQ(rtnl_link_register(&knosetup_kind), 0);
        }
        knew_changed = 0;
    }
    // Takes the mutex itself, so it must not be called with the mutex held. It takes no reference:
    // the pointer is good for as long as the test does not delete the device.
    net_device *by_name(const char *name)
    {
        rtnl_lock();
        net_device *dev = __dev_get_by_name(&init_net, name);
        rtnl_unlock();
        return dev;
    }
    // A created device joins the fixture's list, to go at teardown.
    net_device *adopt(const char *name)
    {
        // Call this once for each created device: a second entry would make teardown unregister it
        // twice. A null result means that the device does not exist, and then nothing is added.
        net_device *dev = by_name(name);
        if (dev)
            devs.push_back(dev);
        return dev;
    }
    // The link messages sent on group 1 by the last request, by change mask.
    std::vector<u32> announced_changes()
    {
        // Creating a device can announce several steps. Replies and messages of other types or
        // groups are skipped, and the change masks are returned in sending order, so back() is the
        // last thing listeners were told.
        std::vector<u32> out;
        for (int i = 0; i < seam_rtnl_sent_count; i++) {
            nlmsghdr h;
            memcpy(&h, seam_rtnl_log[i].bytes, sizeof h);
            if (h.nlmsg_type != RTM_NEWLINK || seam_rtnl_log[i].group != RTNLGRP_LINK)
                continue;
            ifinfomsg ifm;
            memcpy(&ifm, seam_rtnl_log[i].bytes + NLMSG_HDRLEN, sizeof ifm);
            out.push_back(ifm.ifi_change);
        }
        return out;
    }
};

// The first device takes its defaults from the kind, the second overrides them with attributes,
// and the third brings its own index and name. Without a name the kind's name is numbered, so
// "knew0" and "knew1" also show that each device took the lowest free number.
TEST_F(RtnlNew, creates_a_device_of_the_kind_with_the_request_applied_and_announces_it_whole)
{
    set_req r(0, IFF_UP, IFF_UP, NEW_CREATE, RTM_NEWLINK);
    r.kind("knew").u32a(IFLA_MTU, 1400).u32a(IFLA_TXQLEN, 55).u32a(IFLA_GROUP, 7).u8a(IFLA_LINKMODE, 1);
    ASSERT_EQ(r.run(&ksk, &ack, rtnl_link_new_request), 0);
    // No name: the first free number of the kind.
    net_device *dev = adopt("knew0");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->rtnl_link_ops, &knew_kind);
    EXPECT_EQ(dev->name_assign_type, NET_NAME_ENUM);
    EXPECT_EQ(dev->rtnl_link_state, RTNL_LINK_INITIALIZED);
    EXPECT_EQ(dev->mtu, 1400u);
    EXPECT_EQ(dev->tx_queue_len, 55u);
    EXPECT_EQ(dev->group, 7);
    EXPECT_EQ(dev->link_mode, 1);
    // The kind's function supplies 2 transmit queues, because the request named no count. The kind
    // has no such function for receive queues, so those fall back to 1. The second request asks
    // for 4 and that wins over the kind.
    EXPECT_EQ(dev->num_tx_queues, 2u);
    EXPECT_EQ(dev->num_rx_queues, 1u);
    EXPECT_TRUE(dev->flags & IFF_UP);
    // The last word on group 1 is the whole device.
    const std::vector<u32> changes = announced_changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), 0xffffffffu);

    set_req second(0, 0, 0, NEW_CREATE, RTM_NEWLINK);
    second.kind("knew").u32a(IFLA_NUM_TX_QUEUES, 4);
    ASSERT_EQ(second.run(&ksk, &ack, rtnl_link_new_request), 0);
    net_device *next = adopt("knew1");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->num_tx_queues, 4u);
    EXPECT_FALSE(next->flags & IFF_UP);

    // A free positive index and a given name are taken as they are.
    set_req named(4242, 0, 0, NEW_CREATE, RTM_NEWLINK);
    named.kind("knew").str(IFLA_IFNAME, "kn-a");
    ASSERT_EQ(named.run(&ksk, &ack, rtnl_link_new_request), 0);
    net_device *a = adopt("kn-a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ifindex, 4242);
    EXPECT_EQ(a->name_assign_type, NET_NAME_USER);
}

// Each row breaks one thing in a request that would otherwise succeed. The refusals come at
// different depths, some before a device is allocated and some after, so every row is followed by
// a check that no device was left behind.
TEST_F(RtnlNew, creation_refusals_leave_no_device)
{
    const struct {
        const char *what;
        int index;
        u16 nlflags;
        void (*attrs)(set_req &);
        int err;
        const char *msg;
        const char *module;
    } cases[] = {
        {"negative index", -3, NEW_CREATE, [](set_req &r) { r.kind("knew"); }, -EINVAL, "ifindex can't be negative",
         nullptr},
        {"no transmit queue", 0, NEW_CREATE, [](set_req &r) { r.kind("knew").u32a(IFLA_NUM_TX_QUEUES, 0); }, -EINVAL,
         "Invalid number of transmit queues", nullptr},
        {"too many transmit queues", 0, NEW_CREATE,
         [](set_req &r) { r.kind("knew").u32a(IFLA_NUM_TX_QUEUES, 4097); }, -EINVAL,
         "Invalid number of transmit queues", nullptr},
        {"too many receive queues", 0, NEW_CREATE,
         [](set_req &r) { r.kind("knew").u32a(IFLA_NUM_RX_QUEUES, 4097); }, -EINVAL,
         "Invalid number of receive queues", nullptr},
        {"MTU under the minimum", 0, NEW_CREATE, [](set_req &r) { r.kind("knew").u32a(IFLA_MTU, 50); }, -EINVAL,
         "mtu less than device minimum", nullptr},
        {"kind data refused", 0, NEW_CREATE, [](set_req &r) { r.kind("knew", 1, 0xbad); }, -EINVAL,
         "bad kind data", nullptr},
        {"device map", 0, NEW_CREATE,
         [](set_req &r) {
             const u8 map[32] = {};
             EXPECT_EQ(nla_put(r.skb, IFLA_MAP, sizeof map, map), 0);
             r.kind("knew");
         },
         -EOPNOTSUPP, nullptr, nullptr},
        {"unknown kind", 0, NEW_CREATE, [](set_req &r) { r.kind("knone"); }, -EOPNOTSUPP, "Unknown device type",
         "rtnl-link-knone"},
        {"no kind", 0, NEW_CREATE, [](set_req &) {}, -EOPNOTSUPP, "Unknown device type", nullptr},
        {"kind without set-up", 0, NEW_CREATE, [](set_req &r) { r.kind("knosetup"); }, -EOPNOTSUPP, nullptr,
         nullptr},
        {"unknown link name space", 0, NEW_CREATE,
         [](set_req &r) {
             r.kind("knew");
             EXPECT_EQ(nla_put_s32(r.skb, IFLA_LINK_NETNSID, 99), 0);
         },
         -EINVAL, "Unknown network namespace id", nullptr},
        {"two name-space attributes", 0, NEW_CREATE,
         [](set_req &r) {
             r.kind("knew").u32a(IFLA_NET_NS_PID, 1);
             EXPECT_EQ(nla_put_s32(r.skb, IFLA_TARGET_NETNSID, 0), 0);
         },
         -EINVAL, "multiple netns identifying attributes specified", nullptr},
        {"named but no create flag", 0, NLM_F_REQUEST, [](set_req &r) { r.kind("knew"); }, -ENODEV, nullptr,
         nullptr},
        {"absent index, no create flag", 4343, NLM_F_REQUEST, [](set_req &r) { r.kind("knew"); }, -ENODEV,
         nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // The counter is global and keeps growing, so each row compares it with its own starting
        // value. Only the unknown kind may ask for a module, exactly once, and all other rows must
        // leave the counter alone.
        const int before = seam_kmod_requests;
        set_req r(c.index, 0, 0, c.nlflags, RTM_NEWLINK);
        if (c.index == 0)
            r.str(IFLA_IFNAME, "kbad");
        // The row's attributes come after the name. The lambdas capture nothing, which lets them
        // convert to the plain function pointers kept in the table.
        c.attrs(r);
        EXPECT_EQ(r.run(&ksk, &ack, rtnl_link_new_request), c.err) << c.what;
        if (c.msg) {
            EXPECT_STREQ(ack.msg, c.msg) << c.what;
        }
        if (c.module) {
            EXPECT_EQ(seam_kmod_requests, before + 1) << c.what;
            EXPECT_STREQ(seam_kmod_last_name, c.module) << c.what;
        } else {
            EXPECT_EQ(seam_kmod_requests, before) << c.what;
        }
        EXPECT_EQ(by_name("kbad"), nullptr) << c.what;
        rtnl_lock();
        EXPECT_EQ(__dev_get_by_index(&init_net, 4343), nullptr) << c.what;
        rtnl_unlock();
    }
}

// Once the device is found, the create flag alone does no harm and the request becomes a change.
// With the exclusive flag it is -EEXIST, and with the replace flag -EOPNOTSUPP.
TEST_F(RtnlNew, an_existing_device_is_changed_through_set_link_and_its_kind)
{
    net_device *plain = add("np0");
    set_req create(0, 0, 0, NEW_CREATE, RTM_NEWLINK);
    create.kind("knew").str(IFLA_IFNAME, "nk0");
    ASSERT_EQ(create.run(&ksk, &ack, rtnl_link_new_request), 0);
    net_device *k = adopt("nk0");
    ASSERT_NE(k, nullptr);
    {
        set_req r(0, 0, 0, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, RTM_NEWLINK);
        r.kind("knew").str(IFLA_IFNAME, "nk0");
        EXPECT_EQ(r.run(&ksk, &ack, rtnl_link_new_request), -EEXIST);
        set_req rep(k->ifindex, 0, 0, NLM_F_REQUEST | NLM_F_REPLACE, RTM_NEWLINK);
        EXPECT_EQ(rep.run(&ksk, &ack, rtnl_link_new_request), -EOPNOTSUPP);
    }
    {
        // Kind data goes to the device's own kind only.
        set_req r(plain->ifindex, 0, 0, NLM_F_REQUEST, RTM_NEWLINK);
        // The device has no kind, so data for "knew" must not reach that kind's change function,
        // which would take the device for one of its own. knew_changed staying 0 proves that it
        // was not called.
        r.kind("knew", 1, 5);
        EXPECT_EQ(r.run(&ksk, &ack, rtnl_link_new_request), -EOPNOTSUPP);
        EXPECT_EQ(knew_changed, 0u);
        set_req own(k->ifindex, 0, 0, NLM_F_REQUEST | NLM_F_CREATE, RTM_NEWLINK);
        own.kind("knew", 1, 5).u32a(IFLA_MTU, 1300);
        EXPECT_EQ(own.run(&ksk, &ack, rtnl_link_new_request), 0);
        EXPECT_EQ(knew_changed, 5u);
        EXPECT_EQ(k->mtu, 1300u);
    }
    {
        // By name it renames nothing; by alternative name it finds the device.
        set_req r(0, 0, 0, NLM_F_REQUEST, RTM_NEWLINK);
        r.str(IFLA_IFNAME, "np0").u32a(IFLA_TXQLEN, 21);
        EXPECT_EQ(r.run(&ksk, &ack, rtnl_link_new_request), 0);
        EXPECT_EQ(plain->tx_queue_len, 21u);
        rtnl_lock();
        char *alt = kstrdup("np0-alt", GFP_KERNEL);
        ASSERT_EQ(netdev_name_node_alt_create(plain, alt), 0);
        rtnl_unlock();
        set_req by_alt(0, 0, 0, NLM_F_REQUEST, RTM_NEWLINK);
        by_alt.str(IFLA_ALT_IFNAME, "np0-alt").u32a(IFLA_TXQLEN, 22);
        EXPECT_EQ(by_alt.run(&ksk, &ack, rtnl_link_new_request), 0);
        EXPECT_EQ(plain->tx_queue_len, 22u);
        EXPECT_STREQ(plain->name, "np0");
    }
}

// With no index and no name, a group attribute makes the request apply to every member. ng3 is not
// in group 9 and keeps its MTU of 1500, which shows that the walk respects the group.
TEST_F(RtnlNew, without_a_device_a_group_changes_together)
{
    net_device *g1 = add("ng1");
    net_device *g2 = add("ng2");
    net_device *out = add("ng3");
    g1->group = g2->group = 9;
    set_req r(0, 0, 0, NLM_F_REQUEST, RTM_NEWLINK);
    r.u32a(IFLA_GROUP, 9).u32a(IFLA_MTU, 1280);
    EXPECT_EQ(r.run(&ksk, &ack, rtnl_link_new_request), 0);
    EXPECT_EQ(g1->mtu, 1280u);
    EXPECT_EQ(g2->mtu, 1280u);
    EXPECT_EQ(out->mtu, 1500u);
    // A group nobody is in is no error; no group and no device is.
    set_req empty(0, 0, 0, NLM_F_REQUEST, RTM_NEWLINK);
    empty.u32a(IFLA_GROUP, 31).u32a(IFLA_MTU, 1000);
    EXPECT_EQ(empty.run(&ksk, &ack, rtnl_link_new_request), 0);
    set_req none(0, 0, 0, NLM_F_REQUEST, RTM_NEWLINK);
    EXPECT_EQ(none.run(&ksk, &ack, rtnl_link_new_request), -ENODEV);
    // The first failure stops the walk with its error.
    set_req bad(0, 0, 0, NLM_F_REQUEST, RTM_NEWLINK);
    // An MTU of 20 is under the minimum of 68 set in link_setup, so the first member already fails
    // and its error becomes the result of the request.
    bad.u32a(IFLA_GROUP, 9).u32a(IFLA_MTU, 20);
    EXPECT_EQ(bad.run(&ksk, &ack, rtnl_link_new_request), -EINVAL);
    g1->group = g2->group = 0;
}

// The link requests iproute2's ip sent in the emulator
// (tools/record-netlink.py) replayed in order: each gets the answer the
// guest gave it, and the device the scenario made is gone at its end.
TEST_F(RtnlKind, recorded_link_requests_of_ip_answer_as_in_the_guest)
{
    // The recording holds requests with the answers expected for them. The minimum count guards
    // against an empty or cut-off file, with which the loop would pass without testing anything.
    recorded_requests rec;
    rec.load("link_requests.nl");
    ASSERT_GE(rec.requests.size(), 30u);
    seam_rtnl_strict = true;
    int made = 0;
    for (recorded_request &r : rec.requests) {
        // Indexes in the recording are those of the guest and mean nothing here, so they are
        // translated by device name. This happens inside the loop because a device can be made or
        // deleted by an earlier request. An unknown name maps to 0.
        rec.map_indexes(r, [](const std::string &name) {
            net_device *dev = __dev_get_by_name(&init_net, name.c_str());
            return dev ? dev->ifindex : 0;
        });
        skbuff *skb = recorded_skb(r, &ksk);
        auto *nh = reinterpret_cast<nlmsghdr *>(skb->data);
        ack = {};
        // The answer for message types the switch does not know, the same code the dispatcher
        // gives for a type without a handler.
        int err = -EOPNOTSUPP;
        rtnl_lock();
        switch (nh->nlmsg_type) {
        case RTM_NEWLINK:
            err = rtnl_link_new_request(skb, nh, &ack);
            // Success with index 0 is taken as a creation, so the new device is looked up by the
            // name in the request and marked to be freed when the recording deletes it. Without
            // the mark nobody would free it, as it is not in the fixture's list.
            if (!err && !static_cast<const ifinfomsg *>(nlmsg_data(nh))->ifi_index) {
                // As the fixture's kind devices: freed when unregistered.
                const netlink_attribute *n =
                    nla_find(nlmsg_attrdata(nh, sizeof(ifinfomsg)), nlmsg_attrlen(nh, sizeof(ifinfomsg)), IFLA_IFNAME);
                net_device *dev = n ? __dev_get_by_name(&init_net, static_cast<const char *>(nla_data(n))) : nullptr;
                EXPECT_NE(dev, nullptr) << r.command;
                if (dev)
                    dev->needs_free_netdev = true;
                made++;
            }
            break;
        case RTM_DELLINK:
            err = rtnl_link_delete_request(skb, nh, &ack);
            break;
        case RTM_SETLINK:
            err = rtnl_link_set_request(skb, nh, &ack);
            break;
        case RTM_NEWLINKPROP:
            err = rtnl_link_property_add(skb, nh, &ack);
            break;
        case RTM_DELLINKPROP:
            err = rtnl_link_property_remove(skb, nh, &ack);
            break;
        case RTM_GETLINK:
            // NLM_F_DUMP consists of two bits, so the masked value is compared with the whole
            // constant. Testing for non-zero would take a request with just one of the bits for a
            // dump.
            if ((nh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP)
                err = recorded_dump(rtnl_link_dump_request, skb, &ksk, false);
            else
                err = rtnl_link_get_request(skb, nh, &ack);
            break;
        }
        rtnl_unlock();
        skb->sk = nullptr;
        kfree_skb(skb);
        // Printing the recorded command and the handler's message with a mismatch shows which step
        // of the scenario went wrong, since later steps often fail only as a result of the first.
        EXPECT_EQ(err, r.expected) << r.command << (ack.msg ? std::string(": ") + ack.msg : std::string());
    }
    seam_rtnl_strict = false;
    EXPECT_EQ(made, 1);
    rtnl_lock();
    // Neither name may be left over: the scenario cleans up after itself, and the fixture would
    // not remove these devices because they were not added to its list.
    EXPECT_EQ(__dev_get_by_name(&init_net, "k1"), nullptr);
    EXPECT_EQ(__dev_get_by_name(&init_net, "k2"), nullptr);
    rtnl_unlock();
}

} // namespace
