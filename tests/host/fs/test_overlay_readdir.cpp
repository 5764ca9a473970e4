// Overlay merged listings: layers fed through the entry callbacks as a real
// directory read would, whiteouts marked through the maybe-whiteout chain,
// then emission, seeking and the emptiness walk.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "../../fs/overlayfs/overlayfs.h"
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

// Feeds in-memory layers through ovl_fill_merge into one merged listing and checks what is emitted
// from it. A Listing owns the merged list, the name tree and the read state; its layers must be
// added from the upper one down, the lowest flagged as such. A Sink stands at the other end and
// collects names and positions, refusing entries once its room is used up. Seeking yields a cursor
// which emission then moves, so a refused emission can go on from the same cursor and context.
struct Ent {
    std::string name;
    unsigned type;
    u64 ino;
};
constexpr unsigned DIR = 4, REG = 8;

// The read state points at the object's own root and list, so a Listing must stay where it was
// built; a copy would still refer to the first one.
struct Listing {
    list_head list;
    rb_root root = RB_ROOT;
    ovl_read_state rs{};
    Listing(bool with_dentry, bool impure)
    {
        INIT_LIST_HEAD(&list);
        rs.root = &root;
        rs.list = &list;
        // This is no real dentry, just a non-null pointer that signals its presence. Code that
        // read a field through it would read the read state instead.
        rs.dentry = with_dentry ? reinterpret_cast<dentry *>(&rs) : nullptr;
        rs.dir_impure = impure;
    }
    // Freeing goes through the list because it also holds the lowest-only names, which the tree
    // lacks.
    ~Listing() { ovl_free_entries(&list); }

    // One layer: its entries in its order; whiteouts names are character
    // devices the "lookup" reports as whiteouts.
    void layer(const std::vector<Ent> &ents, bool upper, bool lowest, const std::set<std::string> &whiteouts = {})
    {
        rs.is_upper = upper;
        // The chain belongs to one layer. If it were kept, the lower layer's call, with its empty
        // whiteout set, would clear the mark that the upper layer put on "gone".
        rs.first_maybe_whiteout = nullptr;
        if (lowest)
            ovl_merge_lowest_begin(&rs);
        rs.ctx.actor = ovl_fill_merge;
        for (const Ent &e : ents)
            ASSERT_TRUE(rs.ctx.actor(&rs.ctx, e.name.data(), (int)e.name.size(), 0, e.ino, e.type));
        // The fill just collects candidates; the mark is set here, before the lowest layer's end
        // step and before anything is emitted.
        for (ovl_merged_entry *e = rs.first_maybe_whiteout; e; e = e->next_maybe_whiteout)
            e->is_whiteout = whiteouts.count(e->name) != 0;
        if (lowest)
            ovl_merge_lowest_end(&rs);
    }

    // Gives the stored order, hidden whiteouts included and marked with "!", where emit_from gives
    // what a reader sees.
    std::vector<std::string> order()
    {
        std::vector<std::string> names;
        ovl_merged_entry *e;
        list_for_each_entry(e, &list, l_node) names.push_back(e->name + std::string(e->is_whiteout ? "!" : ""));
        return names;
    }
};

struct Sink {
    dir_context ctx;
    std::vector<std::string> got;
    std::vector<loff_t> pos;
    size_t room = 1000;
};

// A refusal comes before anything is recorded, so the same entry can be offered again later
// without showing up twice. The context must be the one inside a Sink, since container_of finds
// the Sink from it.
bool sink_actor(dir_context *ctx, const char *name, int len, loff_t pos, u64, unsigned)
{
    Sink *s = container_of(ctx, Sink, ctx);
    if (s->got.size() >= s->room)
        return false;
    s->got.emplace_back(name, len);
    s->pos.push_back(pos);
    return true;
}

std::vector<std::string> emit_from(Listing &l, loff_t pos, size_t room = 1000)
{
    Sink s;
    s.ctx.actor = sink_actor;
    s.ctx.pos = pos;
    s.room = room;
    list_head *cursor = ovl_listing_seek(&l.list, pos);
    // No update callback is passed; the listings given to this helper are built without a dentry.
    EXPECT_EQ(ovl_listing_emit(&l.list, &cursor, &s.ctx, nullptr, nullptr), 0);
    return s.got;
}

const std::vector<Ent> upper = {{".", DIR, 10}, {"..", DIR, 11}, {"a", REG, 12}, {"gone", OVL_DT_CHR, 13},
                                {"u", REG, 14}, {"ab", REG, 15}};
const std::vector<Ent> lower = {{".", DIR, 20}, {"..", DIR, 21}, {"b", REG, 22}, {"gone", REG, 23},
                                {"a", REG, 24}};

TEST(OverlayReaddir, merged_names_once_lowest_first_whiteouts_hidden)
{
    Listing l(false, false);
    l.layer(upper, true, false, {"gone"});
    l.layer(lower, false, true);
    // The lowest layer's order leads: . .. b gone a. Names also found above keep that place, and
    // the upper-only u and ab follow in their own order.
    EXPECT_EQ(l.order(), (std::vector<std::string>{".", "..", "b", "gone!", "a", "u", "ab"}));
    EXPECT_EQ(emit_from(l, 0), (std::vector<std::string>{".", "..", "b", "a", "u", "ab"}));
    // The upper entry wins: its number and flag.
    ovl_merged_entry *a = ovl_merged_entry_find(&l.root, "a", 1);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->is_upper);
    EXPECT_EQ(a->ino, 12u);
    // The lookup compares whole names by length, so "abc" does not match the stored "ab".
    EXPECT_EQ(ovl_merged_entry_find(&l.root, "abc", 3), nullptr);
    EXPECT_NE(ovl_merged_entry_find(&l.root, "ab", 2), nullptr);
}

TEST(OverlayReaddir, a_character_device_that_is_no_whiteout_is_listed)
{
    Listing l(false, false);
    l.layer({{"tty", OVL_DT_CHR, 5}, {"gone", OVL_DT_CHR, 6}}, true, false, {"gone"});
    l.layer({{"x", REG, 7}}, false, true);
    EXPECT_EQ(emit_from(l, 0), (std::vector<std::string>{"x", "tty"}));
}

TEST(OverlayReaddir, positions_count_hidden_whiteouts_and_refusal_resumes)
{
    Listing l(false, false);
    l.layer(upper, true, false, {"gone"});
    l.layer(lower, false, true);
    // [. .. b gone! a u ab]: entry 3 is the hidden whiteout.
    EXPECT_EQ(emit_from(l, 3), (std::vector<std::string>{"a", "u", "ab"}));
    // Positions 3 and 4 give the same names because the entry at 3 is hidden. The list has seven
    // entries, so 7 and anything past it give nothing.
    EXPECT_EQ(emit_from(l, 4), (std::vector<std::string>{"a", "u", "ab"}));
    EXPECT_EQ(emit_from(l, 5), (std::vector<std::string>{"u", "ab"}));
    EXPECT_EQ(emit_from(l, 7), (std::vector<std::string>{}));
    EXPECT_EQ(emit_from(l, 70), (std::vector<std::string>{}));

    Sink s;
    s.ctx.actor = sink_actor;
    s.ctx.pos = 0;
    s.room = 3;
    list_head *cursor = ovl_listing_seek(&l.list, 0);
    ASSERT_EQ(ovl_listing_emit(&l.list, &cursor, &s.ctx, nullptr, nullptr), 0);
    // Entries 0 to 2 fill the room, 3 is skipped and "a" at 4 is refused. The position stays on
    // the refused entry, and the call still returns 0.
    EXPECT_EQ(s.ctx.pos, 4); // the whiteout after "b" was passed over
    s.room = 100;
    ASSERT_EQ(ovl_listing_emit(&l.list, &cursor, &s.ctx, nullptr, nullptr), 0);
    EXPECT_EQ(s.got, (std::vector<std::string>{".", "..", "b", "a", "u", "ab"}));
    EXPECT_EQ(s.pos, (std::vector<loff_t>{0, 1, 2, 4, 5, 6}));
    EXPECT_EQ(s.ctx.pos, 7);
}

int fail_update(ovl_merged_entry *e, void *arg)
{
    static_cast<std::vector<std::string> *>(arg)->push_back(e->name);
    // Names starting with 'u' fail without being changed; others get number 99, and the comma
    // expression returns 0.
    return e->name[0] == 'u' ? -EIO : (e->ino = 99, 0);
}

TEST(OverlayReaddir, deferred_numbers_are_computed_when_emitted)
{
    // With an overlay dentry: ".." always, "." from upper, and with the
    // impure mark every upper name waits for its overlay number.
    Listing l(true, true);
    l.layer(upper, true, false, {"gone"});
    l.layer(lower, false, true);
    std::vector<std::string> asked;
    Sink s;
    s.ctx.actor = sink_actor;
    list_head *cursor = ovl_listing_seek(&l.list, 0);
    EXPECT_EQ(ovl_listing_emit(&l.list, &cursor, &s.ctx, fail_update, &asked), -EIO);
    // "b" is not asked about because it comes from the lowest layer alone. "u" is asked about but
    // not emitted, and its error ends the walk before "ab".
    EXPECT_EQ(asked, (std::vector<std::string>{".", "..", "a", "u"}));
    EXPECT_EQ(s.got, (std::vector<std::string>{".", "..", "b", "a"}));
    EXPECT_EQ(ovl_merged_entry_find(&l.root, "b", 1), nullptr); // lowest-only names are not in the tree

    Listing plain(true, false);
    plain.layer(upper, true, false, {"gone"});
    plain.layer(lower, false, true);
    asked.clear();
    Sink t;
    t.ctx.actor = sink_actor;
    cursor = ovl_listing_seek(&plain.list, 0);
    EXPECT_EQ(ovl_listing_emit(&plain.list, &cursor, &t.ctx, fail_update, &asked), 0);
    // Without the impure mark "u" keeps the number it was read with, so the failing callback is
    // not reached for it and emission completes.
    EXPECT_EQ(asked, (std::vector<std::string>{".", ".."}));
}

TEST(OverlayReaddir, emptiness_keeps_exactly_the_upper_whiteouts)
{
    Listing l(false, false);
    l.layer({{".", DIR, 1}, {"..", DIR, 2}, {"w1", OVL_DT_CHR, 3}, {"w2", OVL_DT_CHR, 4}}, true, false,
            {"w1", "w2"});
    l.layer({{".", DIR, 5}, {"..", DIR, 6}, {"lw", OVL_DT_CHR, 7}}, false, true, {"lw"});
    EXPECT_EQ(ovl_check_empty_list(&l.list), 0);
    // The check prunes the list in place: the dot entries and the lower whiteout "lw" are gone,
    // and what remains is the upper layer's whiteouts.
    EXPECT_EQ(l.order(), (std::vector<std::string>{"w1!", "w2!"}));

    Listing full(false, false);
    full.layer({{".", DIR, 1}, {"w1", OVL_DT_CHR, 3}}, true, false, {"w1"});
    full.layer({{"..", DIR, 6}, {"left", REG, 7}}, false, true);
    EXPECT_EQ(ovl_check_empty_list(&full.list), -ENOTEMPTY);
}

} // namespace
