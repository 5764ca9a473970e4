// Id maps of user name spaces: the extent searches over inline and sorted
// maps, the map-text parser, the writer's rights and error order, and the
// setgroups transitions. Each refused write must leave the map empty.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/user_namespace.h>
#include <morvu/errno.h>
#include <morvu/fs.h>

namespace {

// A child of parent owned by owner, with empty maps.
struct child_ns {
    user_namespace ns{};
    explicit child_ns(user_namespace *parent, kuid_t owner = 1000, kgid_t group = 1000)
    {
        ns.parent = parent;
        ns.level = parent->level + 1;
        ns.owner = owner;
        ns.group = group;
        // The setgroups permission is one of these flags, so a child of init_user_ns starts with
        // setgroups allowed, as the transition tests expect.
        ns.flags = parent->flags;
        atomic_set(&ns.count, 1);
    }
    ~child_ns()
    {
        // Maps of more than five extents keep them in allocated arrays. Freeing in the destructor
        // also covers a test that leaves early through a failed ASSERT.
        idmap_free_arrays(&ns.uid_map);
        idmap_free_arrays(&ns.gid_map);
        idmap_free_arrays(&ns.projid_map);
    }
};

// An opener: a credential set in a name space with an effective uid and gid,
// with or without every capability.
struct opener {
    // f points at this member, so an opener must not be copied: the copy's file would refer to the
    // old credentials and be freed twice.
    credentials cred;
    file *f;
    opener(user_namespace *ns, kuid_t euid, kgid_t egid, bool caps)
    {
        memcpy(&cred, &init_credentials, sizeof(cred));
        // The credentials are a member and not an allocation of their own; the high count keeps a
        // stray release from bringing it to zero.
        atomic_set(&cred.usage, 1000);
        cred.user_ns = ns;
        cred.uid = cred.euid = cred.suid = cred.fsuid = euid;
        cred.gid = cred.egid = cred.sgid = cred.fsgid = egid;
        cred.cap_effective = cred.cap_permitted = caps ? CAP_FULL_SET : CAP_EMPTY_SET;
        // Zeroed, with f_creds as the one field filled in: the write is judged by who opened the
        // file.
        f = static_cast<file *>(calloc(1, sizeof(file)));
        f->f_creds = &cred;
    }
    ~opener() { free(f); }
    // Returns the byte count or a negative error. pos is a copy, so an advanced position is lost
    // and the next call starts at 0 again.
    ssize_t write(user_namespace *ns, idmap_kind kind, const std::string &text, loff_t pos = 0)
    {
        return idmap_file_write(f, ns, kind, text.data(), text.size(), &pos);
    }
};

// n extents of two ids each, kernel ids from BASE; 340 of them fit one write.
constexpr u32 BASE = 4000;
std::string lines(u32 n)
{
    // lines(2) is "0 4000 2\n2 4002 2\n": neighbours touch on both sides, with no gap. 340 lines
    // take 3685 bytes, below the 4096 that a write refuses.
    std::string s;
    for (u32 i = 0; i < n; i++)
        s += std::to_string(i * 2) + " " + std::to_string(BASE + i * 2) + " 2\n";
    return s;
}

TEST(UserNsMap, comparator_orders_key_ranges_against_an_extent)
{
    // The result is 0 only when the whole key range lies inside the extent, otherwise -1 or 1 for
    // the half a binary search should go on with.
    const userns_id_extent e = {100, 5000, 10}; // 100..109 / 5000..5009
    struct {
        // The leading flag picks the side: false compares with first, true with the kernel ids. So
        // id 100 is inside for false but below 5000 for true.
        idmap_key key;
        int want;
    } const cases[] = {
        {{false, 100, 10}, 0},        {{false, 105, 1}, 0},    {{false, 99, 1}, -1},
        {{false, 110, 1}, 1},         {{false, 105, 10}, 1},   {{false, 95, 10}, -1},
        {{true, 5009, 1}, 0},         {{true, 5010, 1}, 1},    {{true, 100, 1}, -1},
        {{false, 0xfffffff0u, 0x20}, -1}, // wraps past 0: its last is below the start
    };
    // For 105+10 the range is 105..114: it starts inside but ends past 109, giving 1. For 95+10 it
    // is 95..104 and starts below, giving -1.
    for (const auto &c : cases)
        EXPECT_EQ(idmap_extent_cmp(&c.key, &e), c.want) << c.key.id << "+" << c.key.count;
}

// Maps of 1, 5, 6 and 340 extents searched both ways, and ranges that
// straddle two extents or wrap.
TEST(UserNsMap, searches_find_ids_inline_and_in_the_sorted_arrays)
{
    // Five extents are the most kept inline and six the fewest kept in sorted arrays; 1 and 340
    // are the smallest and largest maps.
    for (u32 n : {1u, 5u, 6u, 340u}) {
        child_ns c(&init_user_ns);
        opener root(&init_user_ns, 0, 0, true);
        ASSERT_EQ(root.write(&c.ns, IDMAP_UID, lines(n)), (ssize_t)lines(n).size()) << n;
        const userns_id_map *m = &c.ns.uid_map;
        ASSERT_EQ(m->nr_extents, n);
        for (u32 i = 0; i < n; i++) {
            // The odd id is the second of its extent, so the offset within the extent is checked
            // as well as its start.
            EXPECT_EQ(make_kuid(&c.ns, i * 2 + 1), BASE + i * 2 + 1);
            EXPECT_EQ(from_kuid(&c.ns, BASE + i * 2), i * 2);
            EXPECT_EQ(idmap_ns_range_to_kernel(m, i * 2, 2), BASE + i * 2);
        }
        // With n = 5 the extents cover ids 0..9 and kernel ids 4000..4009, so 10, 3999 and 4010
        // are the nearest misses.
        EXPECT_EQ(make_kuid(&c.ns, n * 2), INVALID_ID) << n;
        EXPECT_EQ(from_kuid(&c.ns, BASE - 1), INVALID_ID);
        EXPECT_EQ(from_kuid(&c.ns, BASE + n * 2), INVALID_ID);
        EXPECT_EQ(from_kuid_munged(&c.ns, BASE - 1), 65534u);
        // 0xfffffff0 + 0x20 passes the top of 32 bits and wraps to 0x10; such a range must not
        // match the low extents.
        EXPECT_EQ(idmap_ns_range_to_kernel(m, 0xfffffff0u, 0x20), INVALID_ID);
        // Ids 1 and 2 map to 4001 and 4002, adjacent on both sides, yet the range is refused
        // because it must fit in one extent. With n = 1 there is no second extent to straddle.
        if (n > 1) {
            EXPECT_EQ(idmap_ns_range_to_kernel(m, 1, 2), INVALID_ID) << "straddles two extents";
        }
    }
}

// Extents of 1..3 ids with gaps between them, written last first so that
// the arrays are sorted by the writer: every id from below the first to past
// the last maps as a plain walk of the extents says, both ways. A map not
// yet written maps nothing.
TEST(UserNsMap, single_id_searches_agree_with_a_walk_across_gaps)
{
    for (u32 n : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 64u, 340u}) {
        struct ext {
            u32 first, lower, count;
        };
        std::vector<ext> want;
        std::string text;
        // Both cursors run upward, so want is in rising order on both sides and its extents cannot
        // overlap.
        u32 at = 5, lower = 1000;
        // The first rounds give 5 to 1000, then 7..8 to 1003..1004, then 11..13 to 1008..1010. The
        // gaps differ between the sides, so the offset from id to kernel id changes with each
        // extent.
        for (u32 i = 0; i < n; i++) {
            const u32 count = 1 + i % 3;
            want.push_back({at, lower, count});
            at += count + 1 + i % 2;
            lower += count + 2 + i % 4;
        }
        // Testing before the decrement lets the unsigned index reach 0 and stop without wrapping;
        // for n = 0 the body never runs.
        for (u32 i = n; i-- > 0;)
            text += std::to_string(want[i].first) + " " + std::to_string(want[i].lower) + " " +
                    std::to_string(want[i].count) + "\n";
        child_ns c(&init_user_ns);
        opener root(&init_user_ns, 0, 0, true);
        // An empty text is a parse error, so the map of no extents is tested by not writing it.
        if (n) {
            ASSERT_EQ(root.write(&c.ns, IDMAP_UID, text), (ssize_t)text.size()) << n;
        }
        // at already stands past the gap after the last extent, so the walk ends on unmapped ids.
        for (u32 id = 0; id < at + 3; id++) {
            // Stays invalid when no extent holds the id; at most one can, so the order of the walk
            // doesn't matter.
            u32 down = INVALID_ID;
            for (const ext &e : want)
                if (id >= e.first && id < e.first + e.count)
                    down = e.lower + (id - e.first);
            EXPECT_EQ(make_kuid(&c.ns, id), down) << n << " " << id;
        }
        // Starts ten below the first kernel id, 1000, to cover misses under the map.
        for (u32 k = 990; k < lower + 3; k++) {
            u32 up = INVALID_ID;
            for (const ext &e : want)
                if (k >= e.lower && k < e.lower + e.count)
                    up = e.first + (k - e.lower);
            EXPECT_EQ(from_kuid(&c.ns, k), up) << n << " " << k;
        }
    }
}

// The map text, one row per text: the error, and the extents kept.
TEST(UserNsMap, parser_accepts_and_refuses_texts)
{
    // The largest single extent, "0 0 4294967295", covers 0..4294967294 and stops just before the
    // invalid id. Starting at 1 with the same count makes the sum 2^32, which wraps to 0 and is
    // refused.
    struct {
        const char *text;
        int err;
        u32 count;
    } const cases[] = {
        {"0 1000 1", 0, 1},
        {"0 1000 1\n", 0, 1},
        {"  0\t1000 \t 1  \n", 0, 1},
        {"0 0 10\n20 20 5\n", 0, 2},
        {"", -EINVAL, 0},
        {"\n", -EINVAL, 0},
        {"0 0 1\n\n5 5 1\n", -EINVAL, 0},  // empty middle line
        {"0 0 1\n\n", -EINVAL, 0},         // a second newline is an empty line
        {"0 1000 1 7\n", -EINVAL, 0},      // a fourth number
        {"0 1000\n", -EINVAL, 0},
        {"0 1000 1x\n", -EINVAL, 0},
        {"a 1000 1\n", -EINVAL, 0},
        {"-1 0 1\n", -EINVAL, 0},
        {"0,0,1\n", -EINVAL, 0},
        {"0 0 0\n", -EINVAL, 0},                 // count 0
        {"4294967295 0 1\n", -EINVAL, 0},        // first is the invalid id
        {"0 4294967295 1\n", -EINVAL, 0},
        {"4294967294 0 1\n", 0, 1},              // the last valid id
        {"1 0 4294967295\n", -EINVAL, 0},        // first + count wraps
        {"0 0 4294967295\n", 0, 1},
        {"0 0 4294967296\n", -EINVAL, 0},        // past 32 bits, not wrapped to 0
        {"4294967296 0 1\n", -EINVAL, 0},
        {"0 0 10\n5 100 10\n", -EINVAL, 0},      // overlap above
        {"0 0 10\n20 5 10\n", -EINVAL, 0},       // overlap below
        {"0 0 10\n10 10 10\n", 0, 2},            // adjacent is fine
    };
    for (const auto &c : cases) {
        userns_id_map m = {};
        // A string of its own gives the parser a writable buffer, which a literal is not.
        std::string text = c.text;
        EXPECT_EQ(idmap_parse(text.data(), &m), c.err) << '"' << c.text << '"';
        // On an error the count must be 0 even if earlier lines were good: in the overlap rows the
        // first extent is valid by itself.
        EXPECT_EQ(m.nr_extents, c.count) << '"' << c.text << '"';
        idmap_free_arrays(&m);
    }
}

TEST(UserNsMap, at_most_340_extents)
{
    userns_id_map m = {};
    std::string ok = lines(340);
    ASSERT_EQ(idmap_parse(ok.data(), &m), 0);
    EXPECT_EQ(m.nr_extents, 340u);
    idmap_free_arrays(&m);
    std::string over = lines(341);
    EXPECT_EQ(idmap_parse(over.data(), &m), -EINVAL);
    EXPECT_EQ(m.nr_extents, 0u);
    // The arrays were needed long before extent 341, so the failing parse must release them and
    // clear the pointer; nothing here frees m afterwards.
    EXPECT_EQ(m.forward, nullptr);
}

TEST(UserNsMap, five_extents_keep_their_order_six_are_sorted_by_first)
{
    // Written in falling order, so a sort would show: unsorted, the first entry is 40.
    const std::string five = "40 140 1\n30 130 1\n20 120 1\n10 110 1\n0 100 1\n";
    // The extra line has the highest first but the lowest kernel id, so the two arrays of the
    // larger map must differ in order.
    const std::string six = five + "50 90 1\n";
    opener root(&init_user_ns, 0, 0, true);
    child_ns a(&init_user_ns), b(&init_user_ns);
    ASSERT_GT(root.write(&a.ns, IDMAP_UID, five), 0);
    ASSERT_GT(root.write(&b.ns, IDMAP_UID, six), 0);
    const u32 want_five[] = {40, 30, 20, 10, 0};
    for (u32 i = 0; i < 5; i++)
        EXPECT_EQ(idmap_extent_at(&a.ns.uid_map, i)->first, want_five[i]);
    // forward runs by first, 0 to 50, and reverse by kernel id, 90 to 140. Entry 0 is therefore id
    // 0 in one and the extent 50 to 90 in the other.
    for (u32 i = 0; i < 6; i++) {
        EXPECT_EQ(idmap_extent_at(&b.ns.uid_map, i)->first, i * 10);
        EXPECT_EQ(b.ns.uid_map.reverse[i].lower_first, 90 + i * 10);
    }
    // An index equal to the number of extents yields null, not an entry past the end.
    EXPECT_EQ(idmap_extent_at(&b.ns.uid_map, 6), nullptr);
    EXPECT_EQ(from_kuid(&b.ns, 90), 50u);
}

// Rights and error order of a write: each row starts from an empty map and
// must leave it empty on failure.
TEST(UserNsMap, writer_rights_and_error_order)
{
    // A sibling of each row's child, neither the child nor its parent, so even full capabilities
    // there give no right to write.
    child_ns other(&init_user_ns);
    // Where a row breaks two rules, the error tells which is checked first. The opener's name
    // space comes before the position, the capability before the parse, and the parse before the
    // rights to the ids.
    struct row {
        const char *what;
        user_namespace *opener_ns; // null: the child itself
        kuid_t euid;
        bool caps;
        idmap_kind kind;
        const char *text;
        loff_t pos;
        // A success returns the length of the text, so "0 1000 1\n" gives 9.
        ssize_t want;
    } const rows[] = {
        {"owner maps itself", &init_user_ns, 1000, false, IDMAP_UID, "0 1000 1\n", 0, 9},
        {"owner maps another uid", &init_user_ns, 1000, false, IDMAP_UID, "0 1001 1\n", 0, -EPERM},
        {"owner maps two ids", &init_user_ns, 1000, false, IDMAP_UID, "0 1000 2\n", 0, -EPERM},
        {"non-owner maps its own uid", &init_user_ns, 2000, false, IDMAP_UID, "0 2000 1\n", 0, -EPERM},
        {"privileged range", &init_user_ns, 0, true, IDMAP_UID, "0 100000 65536\n", 0, 15},
        {"opener in an unrelated name space", &other.ns, 0, true, IDMAP_UID, "0 0 1\n", 0, -EPERM},
        {"opener check before position", &other.ns, 0, true, IDMAP_UID, "0 0 1\n", 3, -EPERM},
        {"position", &init_user_ns, 0, true, IDMAP_UID, "0 0 1\n", 1, -EINVAL},
        {"owner's gid before deny", &init_user_ns, 1000, false, IDMAP_GID, "0 1000 1\n", 0, -EPERM},
        {"project ids need no capability", &init_user_ns, 2000, false, IDMAP_PROJID, "0 0 100\n", 0, 8},
        {"parse errors before rights", &init_user_ns, 2000, false, IDMAP_PROJID, "0 0\n", 0, -EINVAL},
        {"capability check before parsing", &init_user_ns, 2000, false, IDMAP_UID, "0 0\n", 0, -EPERM},
        {"inside, parent's 0, creator lacked SETFCAP", nullptr, 0, true, IDMAP_UID, "0 0 1\n", 0, -EPERM},
        {"inside, no SYS_ADMIN in the child", nullptr, 0, false, IDMAP_UID, "0 1000 1\n", 0, -EPERM},
    };
    for (const row &r : rows) {
        // Built anew for each row with owner and group 1000, because a map can be written only
        // once and a success would spoil the next row.
        child_ns c(&init_user_ns);
        // The child exists only inside the loop, so the table uses null to name it. The euid also
        // serves as the egid.
        opener o(r.opener_ns ? r.opener_ns : &c.ns, r.euid, r.euid, r.caps);
        EXPECT_EQ(o.write(&c.ns, r.kind, r.text, r.pos), r.want) << r.what;
        const userns_id_map *m = r.kind == IDMAP_UID ? &c.ns.uid_map : r.kind == IDMAP_GID ? &c.ns.gid_map : &c.ns.projid_map;
        EXPECT_EQ(m->nr_extents, r.want > 0 ? 1u : 0u) << r.what;
    }
}

TEST(UserNsMap, written_once_and_translated_through_the_parent)
{
    opener root(&init_user_ns, 0, 0, true);
    child_ns a(&init_user_ns);
    ASSERT_EQ(root.write(&a.ns, IDMAP_UID, "0 100000 1000\n"), 14);
    // The same text from the same privileged opener is refused: a filled map is final.
    EXPECT_EQ(root.write(&a.ns, IDMAP_UID, "0 100000 1000\n"), -EPERM);
    // The map is already written, yet the answer is -EINVAL, so this check comes ahead of the
    // written-once one.
    EXPECT_EQ(root.write(&a.ns, IDMAP_UID, std::string(4096, ' ')), -EINVAL);
    // A grandchild's lower ids are the child's; they land as kernel ids.
    child_ns b(&a.ns, 100000);
    // Kernel uid 100000 is uid 0 inside a, and it owns b.
    opener a_root(&a.ns, 100000, 0, true);
    a_root.cred.user_ns = &a.ns;
    // The range 500..1099 runs past 999, the last id mapped in a, so no part of it is accepted.
    EXPECT_EQ(a_root.write(&b.ns, IDMAP_UID, "0 500 600\n"), -EPERM) << "past the child's range";
    EXPECT_EQ(b.ns.uid_map.nr_extents, 0u);
    ASSERT_EQ(a_root.write(&b.ns, IDMAP_UID, "0 500 10\n"), 9);
    // Id 3 is 503 in a, and a adds 100000: the map stores kernel ids, so the lookup needs no walk
    // through the parent.
    EXPECT_EQ(make_kuid(&b.ns, 3), 100503u);
    EXPECT_EQ(from_kuid(&b.ns, 100509), 9u);
}

TEST(UserNsMap, owner_maps_its_gid_only_after_deny)
{
    child_ns c(&init_user_ns);
    opener owner(&init_user_ns, 1000, 1000, false);
    loff_t pos = 0;
    // Without this step the same owner gets -EPERM for its own gid, as the rights table shows.
    ASSERT_EQ(setgroups_file_write(&c.ns, "deny", 4, &pos), 4);
    EXPECT_EQ(owner.write(&c.ns, IDMAP_GID, "0 1001 1\n"), -EPERM) << "not the owner's gid";
    // The refused attempt left the map empty, so the one permitted write is still available.
    EXPECT_EQ(owner.write(&c.ns, IDMAP_GID, "0 1000 1\n"), 9);
    EXPECT_EQ(make_kgid(&c.ns, 0), 1000u);
    EXPECT_FALSE(user_ns_setgroups_allowed(&c.ns));
}

TEST(UserNsMap, setgroups_transitions)
{
    // Trailing white space is accepted up to seven bytes in total; eight are refused even if the
    // word is right. A refused text leaves the permission as it was.
    struct {
        std::string text;
        ssize_t want;
        bool allowed_after;
    } const from_allow[] = {
        {"allow", 5, true},   {"allow  ", 7, true}, {"deny\n", 5, false}, {"denyx", -EINVAL, true},
        {"", -EINVAL, true},  {"al", -EINVAL, true}, {"deny    ", -EINVAL, true}, // 8 bytes
    };
    for (const auto &c : from_allow) {
        // A fresh child for each text, since a deny can't be taken back and would carry over into
        // the next row.
        child_ns ns(&init_user_ns);
        loff_t pos = 0;
        EXPECT_EQ(setgroups_file_write(&ns.ns, c.text.data(), c.text.size(), &pos), c.want) << c.text;
        // Reads the flag itself, on a child whose gid_map is still empty.
        EXPECT_EQ((ns.ns.flags & USERNS_SETGROUPS_ALLOWED) != 0, c.allowed_after) << c.text;
    }
    child_ns ns(&init_user_ns);
    loff_t pos = 0;
    ASSERT_EQ(setgroups_file_write(&ns.ns, "deny", 4, &pos), 4);
    // The previous write may have moved pos, and a position other than 0 gives -EINVAL, which
    // would hide the -EPERM wanted here.
    pos = 0;
    EXPECT_EQ(setgroups_file_write(&ns.ns, "allow", 5, &pos), -EPERM) << "cannot come back";
    pos = 1;
    EXPECT_EQ(setgroups_file_write(&ns.ns, "deny", 4, &pos), -EINVAL);
    child_ns mapped(&init_user_ns);
    opener root(&init_user_ns, 0, 0, true);
    // A privileged opener may fill gid_map while setgroups is still allowed; from then on the
    // choice is fixed and a late deny fails.
    ASSERT_GT(root.write(&mapped.ns, IDMAP_GID, "0 0 1\n"), 0);
    pos = 0;
    EXPECT_EQ(setgroups_file_write(&mapped.ns, "deny", 4, &pos), -EPERM) << "after gid_map";
    EXPECT_TRUE(user_ns_setgroups_allowed(&mapped.ns));
}

TEST(UserNsMap, munged_forms_report_overflow_ids)
{
    // Its maps are never written, so no id has a mapping and each munged form falls back to 65534
    // instead of returning the invalid id.
    child_ns c(&init_user_ns);
    EXPECT_EQ(from_kuid_munged(&c.ns, 5), 65534u);
    EXPECT_EQ(from_kgid_munged(&c.ns, 5), 65534u);
    EXPECT_EQ(from_kprojid_munged(&c.ns, 5), 65534u);
    EXPECT_EQ(from_kprojid(&init_user_ns, 77), 77u);
}

} // namespace
