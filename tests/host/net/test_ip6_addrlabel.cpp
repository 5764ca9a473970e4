// IPv6 address labels: the default table in lookup order, prefix matching
// with interface entries before shared ones, the add and delete refusals
// (which leave the table as it was) and the label messages 72 to 74.
#include "fib_fixture.h"
#include <net/addrconf_label.h>
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <morvu/net_utils.h>
#include <morvu/byteorder.h>

namespace {

// The length of -1 reads the text up to its terminating zero, and the second -1 means no
// delimiter. A text that does not parse is recorded as a failure but does not stop the test, as
// gtest's ASSERT forms cannot be used in a function that returns a value.
in6_addr a6(const char *text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// A copy of one table entry by value, so a list taken before a change can still be compared after
// it. The defaulted comparison covers all four fields and is what EXPECT_EQ on whole vectors uses.
struct row {
    std::string prefix;
    int plen, ifindex;
    u32 label;
    bool operator==(const row &) const = default;
};

// Writes 32 hex digits without colons, high half of each byte first: 2001:db8:: gives 20010db8 and
// then 24 zeros. An address has just one such text, so comparing strings compares addresses.
std::string text(const in6_addr &a)
{
    static const char digits[] = "0123456789abcdef";
    std::string t;
    for (u8 b : a.s6_addr) {
        t += digits[b >> 4];
        t += digits[b & 15];
    }
    return t;
}

// Keeps the order of the list, so comparing two results checks the lookup order as well as the
// contents.
std::vector<row> rows(ip6addrlbl_table *t)
{
    std::vector<row> v;
    for (ip6addrlbl_entry *p : list_items(&t->head, &ip6addrlbl_entry::list))
        v.push_back({text(p->prefix), p->prefixlen, p->ifindex, p->label});
    return v;
}

// An expected row. The prefix takes the same way through a6 and text as a real one, so its
// spelling does not matter, but host bits are not dropped here: write the prefix already masked.
row R(const char *prefix, int plen, int ifindex, u32 label) { return {text(a6(prefix)), plen, ifindex, label}; }

// Derives the address type from the address itself, which is what lets ::1 match the loopback
// entry. The three null pointers leave out the details of the entry that matched.
u32 lookup(ip6addrlbl_table *t, const char *addr, int ifindex = 0)
{
    const in6_addr a = a6(addr);
    return ip6addrlbl_table_lookup(t, &a, ipv6_addr_type(&a), ifindex, nullptr, nullptr, nullptr);
}

// Works on a table of its own, filled by each test as it needs, so init_net's table is not
// involved. The interface indexes here are plain numbers: no device with index 5 has to exist.
class Ip6AddrLabelTable : public ::testing::Test {
protected:
    void SetUp() override { ip6addrlbl_table_init(&t); }
    void TearDown() override { ip6addrlbl_table_flush(&t); }
    int add(const char *prefix, int plen, u32 label, int ifindex = 0, bool replace = false)
    {
        const in6_addr p = a6(prefix);
        return ip6addrlbl_table_add(&t, &p, plen, ifindex, label, replace);
    }
    int del(const char *prefix, int plen, int ifindex = 0)
    {
        const in6_addr p = a6(prefix);
        return ip6addrlbl_table_del(&t, &p, plen, ifindex);
    }
    ip6addrlbl_table t;
};

TEST_F(Ip6AddrLabelTable, DefaultsAreKeptLongestPrefixFirst)
{
    ASSERT_EQ(ip6addrlbl_table_defaults(&t), 0);
    const std::vector<row> want = {
        // At one length the entry added later comes first.
        R("::1", 128, 0, 0),    R("::", 96, 0, 3),     R("::ffff:0.0.0.0", 96, 0, 4), R("2001::", 32, 0, 5),
        R("3ffe::", 16, 0, 12), R("2002::", 16, 0, 2), R("fec0::", 10, 0, 11),        R("fc00::", 7, 0, 13),
        R("::", 0, 0, 1),
    };
    EXPECT_EQ(rows(&t), want);
    // The table answers as the built-in default does.
    for (const char *addr : {"::1", "::ffff:192.0.2.1", "::192.0.2.1", "2001::1", "2001:db8::1", "2002:c000:201::1",
                             "fd00::1", "fec0::1", "3ffe::1", "fe80::1", "ff02::1", "::2"}) {
        const in6_addr a = a6(addr);
        // The addresses reach different entries: ::2 falls under ::/96 and gets 3, the mapped
        // address misses that entry because of its ffff bits and gets 4, and 2001:db8::1 lies
        // outside 2001::/32 and drops through to ::/0 with 1.
        EXPECT_EQ(lookup(&t, addr), (u32)ipv6_addr_label_default(&a)) << addr;
    }
    // The loopback entry holds only for the loopback type, not for an
    // address of another kind that shares the bits (asked with type 0).
    const in6_addr lo = a6("::1");
    // With type 0 the ::1/128 entry is passed over, and the next one holding these bits is ::/96,
    // hence 3 and not 0.
    EXPECT_EQ(ip6addrlbl_table_lookup(&t, &lo, 0, 0, nullptr, nullptr, nullptr), 3u);
}

TEST_F(Ip6AddrLabelTable, MostSpecificEntryAnswersAndInterfaceEntriesComeFirst)
{
    ASSERT_EQ(add("::", 0, 1), 0);
    ASSERT_EQ(add("2001:db8::", 32, 20), 0);
    ASSERT_EQ(add("2001:db8:1::", 48, 21), 0); // added after, still looked at first
    ASSERT_EQ(add("2001:db8::", 32, 22, 5), 0);
    // Host bits of a prefix are dropped.
    ASSERT_EQ(add("2001:db8:2::ff", 48, 23), 0);
    const std::vector<row> want = {
        R("2001:db8:2::", 48, 0, 23), R("2001:db8:1::", 48, 0, 21), R("2001:db8::", 32, 5, 22),
        R("2001:db8::", 32, 0, 20),   R("::", 0, 0, 1),
    };
    EXPECT_EQ(rows(&t), want);

    EXPECT_EQ(lookup(&t, "2001:db8:1::9"), 21u);
    // Prefix length decides before the interface does: the shared /48 wins over the /32 made for
    // interface 5.
    EXPECT_EQ(lookup(&t, "2001:db8:1::9", 5), 21u);
    EXPECT_EQ(lookup(&t, "2001:db8:2::1"), 23u);
    EXPECT_EQ(lookup(&t, "2001:db8:3::1"), 20u);
    // Both /32 entries hold this address. Interface 5 gets its own entry, while the lookup above,
    // without an interface, must skip that one and take the shared 20.
    EXPECT_EQ(lookup(&t, "2001:db8:3::1", 5), 22u);
    EXPECT_EQ(lookup(&t, "2001:db9::1", 5), 1u);

    in6_addr prefix{};
    // Starting values that no entry has, so the checks below show that the lookup wrote both.
    int plen = -1, ifindex = -1;
    const in6_addr a = a6("2001:db8:7::1");
    EXPECT_EQ(ip6addrlbl_table_lookup(&t, &a, ipv6_addr_type(&a), 5, &prefix, &plen, &ifindex), 22u);
    // The prefix handed back is the entry's, not the address asked for: 2001:db8:7::1 comes back
    // as 2001:db8::.
    EXPECT_EQ(text(prefix), text(a6("2001:db8::")));
    EXPECT_EQ(plen, 32);
    EXPECT_EQ(ifindex, 5);

    // Without a catch-all nothing may match.
    ASSERT_EQ(del("::", 0), 0);
    EXPECT_EQ(lookup(&t, "fe80::1"), IPV6_ADDR_LABEL_DEFAULT);
}

TEST_F(Ip6AddrLabelTable, RefusalsLeaveTheTableAsItWas)
{
    ASSERT_EQ(add("2001:db8::", 32, 20), 0);
    // A mapped prefix of exactly 96 bits is accepted; the refused one below has 120.
    ASSERT_EQ(add("::ffff:0:0", 96, 4), 0);
    const std::vector<row> before = rows(&t);
    // The table's sequence number has to stand still through every refusal and move on with the
    // replace further down.
    const u32 seq = t.seq;
    // The calls run while this array is being initialised, in the order written, so all eight are
    // over before the first check. Errors are matched by position: a row added here needs its
    // partner at the same place in want.
    struct {
        const char *what;
        int err;
    } refused[] = {
        {"length 129", add("2001:db8::", 129, 9)},
        {"negative length", add("2001:db8::", -1, 9)},
        {"mapped prefix longer than 96", add("::ffff:192.0.2.0", 120, 9)},
        {"the same entry", add("2001:db8::", 32, 9)},
        {"the same entry with host bits", add("2001:db8::1", 32, 9)},
        {"delete: other length", del("2001:db8::", 33)},
        {"delete: other interface", del("2001:db8::", 32, 3)},
        {"delete: other prefix", del("2001:db9::", 32)},
    };
    const int want[] = {-EINVAL, -EINVAL, -EINVAL, -EEXIST, -EEXIST, -ESRCH, -ESRCH, -ESRCH};
    for (size_t i = 0; i < std::size(refused); i++)
        EXPECT_EQ(refused[i].err, want[i]) << refused[i].what;
    EXPECT_EQ(rows(&t), before);
    EXPECT_EQ(t.seq, seq);

    // A replace changes the label in place; a delete with host bits finds
    // the entry.
    ASSERT_EQ(add("2001:db8::", 32, 30, 0, true), 0);
    EXPECT_EQ(lookup(&t, "2001:db8::5"), 30u);
    // An unchanged size shows that the replace altered the existing entry and did not put a second
    // one beside it.
    EXPECT_EQ(rows(&t).size(), before.size());
    EXPECT_NE(t.seq, seq);
    EXPECT_EQ(del("2001:db8::77", 32), 0);
    // Only the mapped /96 entry is left now, and it does not hold this address, so the lookup
    // reports no match.
    EXPECT_EQ(lookup(&t, "2001:db8::5"), IPV6_ADDR_LABEL_DEFAULT);
}

// ---------------------------------------------------------------------------
// The messages, on init_net's table.

constexpr u16 NEW = 72, DEL = 73, GET = 74;

// Builds the netlink header, a 12-byte fixed part (family at byte 0, prefix length at 2, interface
// index at 4 to 7) and then attribute 1 for the address and 2 for the label. A null pointer leaves
// its attribute out. The other fixed bytes stay zero, which the strict get relies on. The netlink
// header is filled in by send.
std::vector<u8> label_msg(u8 family, u8 plen, u32 ifindex, const char *addr, const u32 *label)
{
    std::vector<u8> m(NLMSG_HDRLEN + 12);
    m[NLMSG_HDRLEN] = family;
    m[NLMSG_HDRLEN + 2] = plen;
    memcpy(&m[NLMSG_HDRLEN + 4], &ifindex, 4);
    // Growing the vector can move its storage, so the attribute pointer is taken only after the
    // resize. The space added includes padding, while the length field does not count it.
    auto attr = [&m](u16 type, const void *p, size_t n) {
        const size_t at = m.size();
        m.resize(at + (size_t)nla_total_size((int)n));
        auto *nla = reinterpret_cast<netlink_attribute *>(&m[at]);
        nla->type = type;
        nla->len = (u16)nla_attr_size((int)n);
        memcpy(nla_data(nla), p, n);
    };
    if (addr) {
        const in6_addr a = a6(addr);
        attr(1, a.s6_addr, 16);
    }
    if (label)
        attr(2, label, 4);
    return m;
}

// These tests share init_net's table, so each must undo what it adds: SetUp records the table and
// TearDown compares it with that record.
class Ip6AddrLabelMsg : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fib_host_start(); // devices can be registered
        net_host_start();
        // The suite's setup can run again in one process, as with repeated test runs, but the
        // subsystem is initialised and its handlers registered only once.
        static bool registered;
        if (!registered) {
            registered = true;
            ASSERT_EQ(ip6addrlbl_subsys_init(), 0);
            ip6addrlbl_rtnl_register();
        }
    }
    void SetUp() override
    {
        ksk.sk_net = &init_net;
        seam_rtnl_strict = false;
        seam_rtnl_sender_capable = true;
        seam_rtnl_sent_count = 0;
        // Comes last because the dump needs the socket's namespace and the non-strict setting made
        // above.
        before = dump();
    }
    void TearDown() override { EXPECT_EQ(dump(), before) << "a test leaves init_net's table as it found it"; }

    // The buffer has no payload: handlers get the message as a separate pointer and this buffer
    // carries the sender. The socket is the fixture's and is only lent, so callers clear sk before
    // they free the buffer.
    skbuff *request_skb()
    {
        skbuff *skb = alloc_skb(0, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->portid = 77;
        return skb;
    }
    // Takes the message by value, so the header is written into a private copy and the caller's
    // vector can be used again. The length comes from the vector's size, so a shortened message
    // states its true length. With the default flags, adding an entry that exists is refused.
    int send(u16 type, std::vector<u8> m, u16 flags = NLM_F_CREATE | NLM_F_EXCL)
    {
        auto *h = reinterpret_cast<nlmsghdr *>(m.data());
        h->nlmsg_len = (u32)m.size();
        h->nlmsg_type = type;
        h->nlmsg_flags = (u16)(flags | NLM_F_REQUEST);
        skbuff *skb = request_skb();
        netlink_ack_info ack{};
        rtnl_doit_func doit = seam_rtnl_doit(AF_INET6, type);
        EXPECT_NE(doit, nullptr);
        const int err = doit ? doit(skb, h, &ack) : -1;
        msg = ack.msg ? ack.msg : "";
        skb->sk = nullptr;
        kfree_skb(skb);
        return err;
    }
    // Every entry of the dump, read through buffers of room bytes.
    std::vector<row> dump(unsigned int room = 4096)
    {
        std::vector<u8> m(NLMSG_HDRLEN + 12);
        auto *h = reinterpret_cast<nlmsghdr *>(m.data());
        h->nlmsg_len = (u32)m.size();
        h->nlmsg_type = GET;
        h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        skbuff *req = request_skb();
        // One callback state serves all rounds, as it holds the position from which the next call
        // resumes.
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = h;
        std::vector<row> out;
        rtnl_dumpit_func dumpit = seam_rtnl_dumpit(AF_INET6, GET);
        EXPECT_NE(dumpit, nullptr);
        // Ends when a call returns zero or less. The limit of 64 keeps a dump that never finishes
        // from hanging the test.
        for (int round = 0; dumpit && round < 64; round++) {
            skbuff *skb = alloc_skb(room, GFP_KERNEL);
            skb->sk = &ksk; // the reader's socket names the namespace
            const int ret = dumpit(skb, &cb);
            EXPECT_GE(ret, 0);
            for (unsigned int off = 0; off < skb->len;) {
                const auto *mh = reinterpret_cast<const nlmsghdr *>(skb->data + off);
                out.push_back(parse_label(mh));
                off += (unsigned int)nlmsg_align((int)mh->nlmsg_len);
            }
            skb->sk = nullptr;
            kfree_skb(skb);
            if (ret <= 0)
                break;
        }
        req->sk = nullptr;
        kfree_skb(req);
        return out;
    }
    // Reads back the layout that label_msg writes. Without an address attribute the prefix stays
    // empty, which equals no row made by R.
    static row parse_label(const nlmsghdr *mh)
    {
        EXPECT_EQ(mh->nlmsg_type, NEW);
        const u8 *b = static_cast<const u8 *>(nlmsg_data(mh));
        row r{"", b[2], (int)get_unaligned<u32>(b + 4), 0};
        const auto *attrs = nlmsg_attrdata(mh, 12);
        const int len = nlmsg_attrlen(mh, 12);
        if (const netlink_attribute *a = nla_find(attrs, len, 1)) {
            in6_addr p;
            memcpy(p.s6_addr, nla_data(a), 16);
            r.prefix = text(p);
        }
        if (const netlink_attribute *a = nla_find(attrs, len, 2))
            r.label = nla_get_u32(a);
        return r;
    }
    sock ksk{};
    std::string msg;
    std::vector<row> before;
};

TEST_F(Ip6AddrLabelMsg, DumpListsTheTableInOrderAcrossSmallBuffers)
{
    // Must be an ASSERT, since front and back of an empty vector are undefined.
    ASSERT_EQ(before.size(), 9u);
    EXPECT_EQ(before.front(), (R("::1", 128, 0, 0)));
    EXPECT_EQ(before.back(), (R("::", 0, 0, 1)));
    // A message or two to a buffer: resumed without loss or repeat.
    EXPECT_EQ(dump(120), before);
}

TEST_F(Ip6AddrLabelMsg, NewGetAndDelete)
{
    // Unlike the table functions, the messages refuse an interface that does not exist, so a real
    // device is needed.
    fib_test_dev d = fib_test_dev_add("lbl0");
    const u32 label = 40, other = 41;
    ASSERT_EQ(send(NEW, label_msg(AF_INET6, 48, 0, "2001:db8:1::", &label)), 0);
    ASSERT_EQ(send(NEW, label_msg(AF_INET6, 48, (u32)d.dev->ifindex, "2001:db8:1::", &other)), 0);
    // The label is not part of an entry's identity: the same prefix, length and interface with
    // another label is still a duplicate.
    EXPECT_EQ(send(NEW, label_msg(AF_INET6, 48, 0, "2001:db8:1::", &other)), -EEXIST);

    // Get names the entry that answered, on the interface asked for.
    seam_rtnl_sent_count = 0;
    ASSERT_EQ(send(GET, label_msg(AF_INET6, 128, 0, "2001:db8:1::5", nullptr)), 0);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(parse_label(reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[0].bytes)),
              (R("2001:db8:1::", 48, 0, 40)));
    ASSERT_EQ(send(GET, label_msg(AF_INET6, 128, (u32)d.dev->ifindex, "2001:db8:1::5", nullptr)), 0);
    ASSERT_EQ(seam_rtnl_sent_count, 2);
    EXPECT_EQ(parse_label(reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[1].bytes)),
              (R("2001:db8:1::", 48, d.dev->ifindex, 41)));

    // A replace changes the label.
    const u32 relabel = 42;
    ASSERT_EQ(send(NEW, label_msg(AF_INET6, 48, 0, "2001:db8:1::", &relabel), NLM_F_CREATE | NLM_F_REPLACE), 0);
    const std::vector<row> now = dump();
    EXPECT_NE(std::find(now.begin(), now.end(), R("2001:db8:1::", 48, 0, 42)), now.end());

    // Both entries are deleted one by one, as TearDown expects the original table, and the
    // device's entry goes while the device still exists.
    ASSERT_EQ(send(DEL, label_msg(AF_INET6, 48, (u32)d.dev->ifindex, "2001:db8:1::", nullptr)), 0);
    ASSERT_EQ(send(DEL, label_msg(AF_INET6, 48, 0, "2001:db8:1::", nullptr)), 0);
    EXPECT_EQ(send(DEL, label_msg(AF_INET6, 48, 0, "2001:db8:1::", nullptr)), -ESRCH);
    fib_test_dev_del(d);
}

TEST_F(Ip6AddrLabelMsg, RefusedRequestsChangeNothing)
{
    // The value a lookup returns for no match cannot be stored as a label, or the two results
    // would look the same.
    const u32 label = 40, no_match = IPV6_ADDR_LABEL_DEFAULT;
    struct {
        const char *what;
        u16 type;
        std::vector<u8> m;
        int err;
    } cases[] = {
        {"family 2", NEW, label_msg(AF_INET, 48, 0, "2001:db8:1::", &label), -EINVAL},
        {"length 129", NEW, label_msg(AF_INET6, 129, 0, "2001:db8:1::", &label), -EINVAL},
        {"no address", NEW, label_msg(AF_INET6, 48, 0, nullptr, &label), -EINVAL},
        {"no label", NEW, label_msg(AF_INET6, 48, 0, "2001:db8:1::", nullptr), -EINVAL},
        {"the no-match label", NEW, label_msg(AF_INET6, 48, 0, "2001:db8:1::", &no_match), -EINVAL},
        {"unknown interface", NEW, label_msg(AF_INET6, 48, 9999, "2001:db8:1::", &label), -EINVAL},
        {"an existing entry", NEW, label_msg(AF_INET6, 96, 0, "::", &label), -EEXIST},
        {"mapped prefix of 120", NEW, label_msg(AF_INET6, 120, 0, "::ffff:192.0.2.0", &label), -EINVAL},
        {"delete of nothing", DEL, label_msg(AF_INET6, 48, 0, "2001:db8:1::", nullptr), -ESRCH},
        {"delete without address", DEL, label_msg(AF_INET6, 48, 0, nullptr, nullptr), -EINVAL},
        {"get of a prefix", GET, label_msg(AF_INET6, 64, 0, "2001:db8:1::", nullptr), -EINVAL},
        {"get on an unknown interface", GET, label_msg(AF_INET6, 128, 9999, "2001:db8:1::", nullptr), -EINVAL},
    };
    for (auto &c : cases) {
        seam_rtnl_sent_count = 0;
        EXPECT_EQ(send(c.type, c.m), c.err) << c.what;
        // A refused get must not send an answer either.
        EXPECT_EQ(seam_rtnl_sent_count, 0) << c.what;
    }
    // A header cut short.
    std::vector<u8> cut = label_msg(AF_INET6, 48, 0, nullptr, nullptr);
    // Leaves 8 of the 12 bytes of the fixed part.
    cut.resize(NLMSG_HDRLEN + 8);
    EXPECT_EQ(send(NEW, cut), -EINVAL);
    // Strict gets refuse stray header bytes and the label attribute.
    seam_rtnl_strict = true;
    std::vector<u8> stray = label_msg(AF_INET6, 128, 0, "2001:db8:1::", nullptr);
    // Byte 1 of the fixed part is one that label_msg leaves zero.
    stray[NLMSG_HDRLEN + 1] = 1;
    EXPECT_EQ(send(GET, stray), -EINVAL);
    EXPECT_EQ(send(GET, label_msg(AF_INET6, 128, 0, "2001:db8:1::", &label)), -EINVAL);
    EXPECT_EQ(msg, "Unsupported attribute in addrlabel get request");
    // Restored before TearDown, so its dump runs under the same setting as the one it is compared
    // with.
    seam_rtnl_strict = false;
}

} // namespace
