// Extended-match trees over two test kinds that compare the packet's mark
// (kind 7 with a simple value, kind 8 with a copied 4-byte configuration)
// and count which entries were asked.
#include <string>
#include "qdisc_test.h"
#include "seam/seam.h"
#include "seam/seam_umh.h"
#include <net/ematch.h>
#include <morvu/net_utils.h>

namespace {

// Shared by both match callbacks, which append here before they compare, so entries that fail are
// listed too. eval() clears it before each run, so the list describes the last evaluation.
std::vector<int> asked; // match ids in the order evaluated

// For a simple entry m->data is the value itself, not an address, so it is cast and compared
// directly.
int mark_match(skbuff *skb, tcf_em_entry *m, tcf_pkt_info *)
{
    asked.push_back(m->matchid);
    return skb->mark == (u32)m->data;
}
// Here m->data is the address of the entry's copied configuration bytes. The unaligned read avoids
// assuming that the copy starts on a 4-byte boundary.
int copied_match(skbuff *skb, tcf_em_entry *m, tcf_pkt_info *)
{
    asked.push_back(m->matchid);
    return skb->mark == get_unaligned<u32>(reinterpret_cast<const void *>(m->data));
}

// Registered by address, so they live at namespace scope and not on a test's stack. SetUp resets
// and registers them, and TearDown unregisters them.
tcf_em_kind_ops kind7, kind8;

struct ent {
    u16 id, kind, flags;
    std::vector<u8> data;
};
// Host byte order, the same order in which copied_match reads the value back.
std::vector<u8> u32_bytes(u32 v)
{
    std::vector<u8> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

// Tests describe a tree as a list of ent; validate() encodes it into buf and parses that into
// tree, and eval() then runs tree against one packet. The fixture owns tree and releases it before
// each new validation and in TearDown.
struct ematch_test : qdisc_env {
    tcf_em_tree tree{};
    std::vector<u8> buf;

    void SetUp() override
    {
        qdisc_env::SetUp();
        kind7 = {};
        kind7.kind = 7;
        kind7.match = mark_match;
        kind8 = {};
        kind8.kind = 8;
        // With a minimum of 4 bytes this kind refuses both a 2-byte configuration and a simple
        // value, which two rows of the malformed table rely on.
        kind8.datalen = 4;
        kind8.match = copied_match;
        ASSERT_EQ(tcf_em_register(&kind7), 0);
        ASSERT_EQ(tcf_em_register(&kind8), 0);
        asked.clear();
        // The message limiter is shared state, so a budget used up by an earlier test could
        // swallow the overflow warning that the nesting test looks for in the log.
        net_ratelimit_state.begin = 0;
        net_ratelimit_state.printed = 0;
        net_ratelimit_state.missed = 0;
        seam_log_clear();
    }
    void TearDown() override
    {
        // The tree goes first, while the kinds that its entries refer to are still registered.
        tcf_em_tree_destroy(&tree);
        tcf_em_unregister(&kind8);
        tcf_em_unregister(&kind7);
        qdisc_env::TearDown();
    }

    // Appends one attribute to buf. The length field leaves out the padding while the buffer grows
    // by the aligned size: 2 payload bytes give length 6 and take 8 bytes, the last two zero from
    // resize().
    void put(int type, const void *p, size_t n)
    {
        netlink_attribute a = {(u16)(NLA_HDRLEN + n), (u16)type};
        const size_t at = buf.size();
        buf.resize(at + NLA_ALIGN(NLA_HDRLEN + (int)n));
        memcpy(buf.data() + at, &a, 4);
        if (n)
            memcpy(buf.data() + at + 4, p, n);
    }
    // The tree attribute: a header with count, then the entries typed as
    // given (1, 2, ... unless types says otherwise).
    const netlink_attribute *build(u16 count, const std::vector<ent> &es, std::vector<int> types = {})
    {
        // The entries are collected apart from buf because put() appends to buf, which must first
        // receive the tree header.
        std::vector<u8> list;
        for (size_t i = 0; i < es.size(); i++) {
            std::vector<u8> payload(8);
            tcf_em_hdr h = {es[i].id, es[i].kind, es[i].flags, 0};
            memcpy(payload.data(), &h, 8);
            payload.insert(payload.end(), es[i].data.begin(), es[i].data.end());
            const int type = types.empty() ? (int)i + 1 : types[i];
            // An entry with a 4-byte value has an 8-byte header plus 4 bytes of payload, so its
            // attribute length is 16.
            netlink_attribute a = {(u16)(NLA_HDRLEN + payload.size()), (u16)type};
            const size_t at = list.size();
            list.resize(at + NLA_ALIGN(NLA_HDRLEN + (int)payload.size()));
            memcpy(list.data() + at, &a, 4);
            memcpy(list.data() + at + 4, payload.data(), payload.size());
        }
        std::vector<u8> inner;
        buf.clear();
        // The count comes from the caller and not from es.size(), so a row can announce more
        // matches than it carries.
        tcf_em_tree_hdr th = {count, 0};
        put(TCA_EMATCH_TREE_HDR, &th, sizeof(th));
        put(TCA_EMATCH_TREE_LIST | NLA_F_NESTED, list.data(), list.size());
        // inner is still empty, so the swap moves both parts out and leaves buf empty for the
        // attribute that wraps them.
        inner.swap(buf);
        put(1 | NLA_F_NESTED, inner.data(), inner.size());
        // Points into buf, so it holds until the next build() or put().
        return reinterpret_cast<const netlink_attribute *>(buf.data());
    }
    int validate(u16 count, const std::vector<ent> &es, std::vector<int> types = {})
    {
        // Releases the tree of an earlier call first, since the same tree object is filled again.
        tcf_em_tree_destroy(&tree);
        const netlink_attribute *a = build(count, es, std::move(types));
        rtnl_lock();
        const int err = tcf_em_tree_validate(nullptr, a, &tree);
        rtnl_unlock();
        return err;
    }
    // Returns the tree's verdict for one packet with this mark. The packet info may be null
    // because both callbacks ignore it.
    int eval(u32 mark)
    {
        skbuff *skb = pkt(60);
        skb->mark = mark;
        asked.clear();
        const int r = __tcf_em_tree_match(skb, &tree, nullptr);
        kfree_skb(skb);
        return r;
    }
    static ent simple(u16 id, u32 mark, u16 rel) { return {id, 7, (u16)(rel | TCF_EM_SIMPLE), u32_bytes(mark)}; }
    // to is a zero-based position in the list, while the ids used by the tests start at 1:
    // position 3 is the entry with id 4.
    static ent container(u16 id, u32 to, u16 rel) { return {id, TCF_EM_CONTAINER, rel, u32_bytes(to)}; }
};

TEST_F(ematch_test, malformed_trees_are_refused_and_released)
{
    rtnl_lock();
    // A missing attribute is not an error: it yields an empty tree, which then matches nothing.
    EXPECT_EQ(tcf_em_tree_validate(nullptr, nullptr, &tree), 0);
    rtnl_unlock();
    EXPECT_EQ(tree.hdr.nmatches, 0);
    EXPECT_EQ(eval(1), 0) << "an empty tree";

    // Container targets are positions: the entry at position 1 pointing to 1 is itself, to 0 is
    // backwards, and position 2 with a count of 2 is past the last entry.
    struct row {
        const char *what;
        u16 count;
        std::vector<ent> es;
        std::vector<int> types;
        int err;
    } rows[] = {
        {"count 2, one match", 2, {simple(1, 1, TCF_EM_REL_END)}, {}, -EINVAL},
        {"types 1 then 3", 2, {simple(1, 1, TCF_EM_REL_AND), simple(2, 1, TCF_EM_REL_END)}, {1, 3}, -EINVAL},
        {"container to itself", 3,
         {simple(1, 1, TCF_EM_REL_AND), container(2, 1, TCF_EM_REL_END), simple(3, 1, TCF_EM_REL_END)}, {}, -EINVAL},
        {"container backwards", 3,
         {simple(1, 1, TCF_EM_REL_AND), container(2, 0, TCF_EM_REL_END), simple(3, 1, TCF_EM_REL_END)}, {}, -EINVAL},
        {"container beyond the count", 2, {container(1, 2, TCF_EM_REL_END), simple(2, 1, TCF_EM_REL_END)}, {},
         -EINVAL},
        {"relation 3", 1, {simple(1, 1, 3)}, {}, -EINVAL},
        {"short match header", 1, {}, {}, -EINVAL},
        {"simple value too short", 1, {{1, 7, TCF_EM_SIMPLE, {1, 2}}}, {}, -EINVAL},
        {"simple on a kind with a minimum", 1, {{1, 8, TCF_EM_SIMPLE, u32_bytes(5)}}, {}, -EINVAL},
        {"below the kind's minimum", 1, {{1, 8, 0, {1, 2}}}, {}, -EINVAL},
        {"unknown kind", 1, {{1, 9, 0, {}}}, {}, -ENOENT},
    };
    for (row &r : rows) {
        // build() writes a full 8-byte match header for each entry, so the truncated one has to be
        // assembled by hand.
        if (!strcmp(r.what, "short match header")) {
            // A list member of 4 payload bytes only.
            buf.clear();
            std::vector<u8> list(8);
            netlink_attribute a = {8, 1};
            memcpy(list.data(), &a, 4);
            tcf_em_tree_hdr th = {1, 0};
            put(TCA_EMATCH_TREE_HDR, &th, 4);
            put(TCA_EMATCH_TREE_LIST, list.data(), list.size());
            std::vector<u8> inner;
            inner.swap(buf);
            put(1, inner.data(), inner.size());
            rtnl_lock();
            EXPECT_EQ(tcf_em_tree_validate(nullptr, reinterpret_cast<const netlink_attribute *>(buf.data()), &tree),
                      r.err);
            rtnl_unlock();
        } else {
            EXPECT_EQ(validate(r.count, r.es, r.types), r.err) << r.what;
        }
        // A refused tree must be left empty. The hand-built row also depends on this, as it does
        // not release the tree before validating.
        EXPECT_EQ(tree.matches, nullptr) << r.what;
        EXPECT_EQ(tree.hdr.nmatches, 0) << r.what;
    }
    // Kind 9 is not registered, so its lookup asks for a module by this name before the row fails
    // with -ENOENT.
    EXPECT_STREQ(seam_kmod_last_name, "ematch-kind-9");
}

TEST_F(ematch_test, containers_group_and_short_circuit_from_left_to_right)
{
    // [A AND, container -> 3 END, B END, C OR, D END] is A AND (C OR D).
    ASSERT_EQ(validate(5, {simple(1, 5, TCF_EM_REL_AND), container(2, 3, TCF_EM_REL_END),
                           simple(3, 5, TCF_EM_REL_END), {4, 8, TCF_EM_REL_OR, u32_bytes(6)},
                           simple(5, 5, TCF_EM_REL_END)}),
              0);
    // Mark 5 passes A, so the container is entered at position 3. C wants 6 and fails, OR moves on
    // to D, and D wants 5.
    EXPECT_EQ(eval(5), 1);
    EXPECT_EQ(asked, (std::vector<int>{1, 4, 5})) << "C fails, D matches; B never";
    EXPECT_EQ(eval(7), 0);
    EXPECT_EQ(asked, (std::vector<int>{1})) << "A fails: nothing else is asked";

    // Inversion of a container's result.
    ASSERT_EQ(validate(3, {simple(1, 9, TCF_EM_REL_OR), {2, TCF_EM_CONTAINER, TCF_EM_INVERT, u32_bytes(2)},
                           simple(3, 5, TCF_EM_REL_END)}),
              0);
    // A wants 9 and fails, so OR moves on to the container. Its entry matches mark 5 and is
    // inverted to 0; with mark 4 it fails and becomes 1.
    EXPECT_EQ(eval(5), 0) << "not (mark 5)";
    EXPECT_EQ(eval(4), 1);
}

TEST_F(ematch_test, too_deep_nesting_warns_once_and_never_matches)
{
    std::vector<ent> es;
    // Each container points to the position right after it, so 33 of them nest 33 levels deep with
    // the simple entry at position 33 innermost. Validation accepts this; the limit shows up
    // during evaluation.
    for (u16 i = 0; i < 33; i++)
        es.push_back(container((u16)(i + 1), i + 1u, TCF_EM_REL_END));
    es.push_back(simple(34, 5, TCF_EM_REL_END));
    ASSERT_EQ(validate(34, es), 0);
    EXPECT_EQ(eval(5), 0);
    EXPECT_TRUE(asked.empty());
    const std::string log = seam_log();
    // The first and last occurrence being the same means at most one warning; the next check rules
    // out none at all.
    EXPECT_EQ(log.find("tc ematch: local stack overflow"), log.rfind("tc ematch: local stack overflow"));
    EXPECT_NE(log.find("tc ematch: local stack overflow"), std::string::npos);

    // 32 levels still fit.
    es.erase(es.begin());
    // Dropping one entry shifted the rest, so the targets are written again: positions 0 to 31 are
    // containers and position 32 is the match.
    for (u16 i = 0; i < 32; i++)
        es[i] = container((u16)(i + 1), i + 1u, TCF_EM_REL_END);
    es[32] = simple(33, 5, TCF_EM_REL_END);
    ASSERT_EQ(validate(33, es), 0);
    EXPECT_EQ(eval(5), 1);
}

TEST_F(ematch_test, dump_writes_values_and_fails_whole_when_short)
{
    ASSERT_EQ(validate(2, {simple(1, 0x11223344, TCF_EM_REL_AND), {2, 8, TCF_EM_REL_END, u32_bytes(6)}}), 0);
    skbuff *msg = alloc_skb(256, GFP_KERNEL);
    ASSERT_EQ(tcf_em_tree_dump(msg, &tree, 3), 0);
    auto *top = reinterpret_cast<const netlink_attribute *>(msg->data);
    EXPECT_EQ(nla_type(top), 3);
    auto parts = nest_attrs(top);
    ASSERT_EQ(parts.size(), 2u);
    auto entries = nest_attrs(parts[1]);
    ASSERT_EQ(entries.size(), 2u);
    // An 8-byte match header plus the 4-byte value.
    ASSERT_EQ(nla_len(entries[0]), 12);
    u32 v;
    memcpy(&v, static_cast<const u8 *>(nla_data(entries[0])) + 8, 4);
    EXPECT_EQ(v, 0x11223344u) << "a simple entry's value after its header";
    tcf_em_hdr h;
    memcpy(&h, nla_data(entries[1]), 8);
    EXPECT_EQ(h.kind, 8);
    EXPECT_EQ(nla_len(entries[1]), 12);
    kfree_skb(msg);

    // Every room short of the whole dump fails and leaves nothing.
    for (unsigned int room = 0; room < 48; room += 4) {
        skbuff *s = alloc_skb(room, GFP_KERNEL);
        // The allocation may leave more tailroom than asked for, so the surplus is used up until
        // exactly room bytes remain. The whole dump takes 48 bytes: 4 for the outer attribute, 8
        // for the header attribute, 4 for the list and 16 for each of the two entries.
        skb_put(s, skb_tailroom(s) - room);
        const unsigned int before = s->len;
        EXPECT_EQ(tcf_em_tree_dump(s, &tree, 3), -1) << room;
        EXPECT_EQ(s->len, before) << room;
        kfree_skb(s);
    }
}

} // namespace
