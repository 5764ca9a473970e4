// Mount propagation over a synthetic host tree: every pair of (source kind,
// destination kind) for a bind, which mounts receive the new mount and of
// which type each copy is, the unmount taking the copies along, busy tests
// across copies, covering mounts moved down, type changes and group ids.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "seam/seam.h"
#include "fs/mount_world.h"

namespace {

// Builds small mount trees, binds, unmounts and retypes mounts in them, and checks where copies
// appear and which group and master they have. build lays out a destination and a source of the
// wanted kinds in a new world, and the cases then act through that world and look up mounts by
// parent and directory number. The world's own check has to return null after the steps. Within a
// case the steps build on the tree that earlier ones left, so their order matters.
enum dest_kind { D_PRIVATE, D_SHARED, D_SLAVE, D_SHARED_SLAVE };
enum source_kind { S_PRIVATE, S_SHARED, S_SLAVE, S_UNBINDABLE };
// Indexed by the two enums above, so the orders must stay the same.
const char *const dest_names[] = {"private", "shared", "slave", "shared and slave"};
const char *const source_names[] = {"private", "shared", "slave", "unbindable"};

// Group id 0 means no group. Without the first test two private mounts, both 0, would pass as
// peers.
bool peers(const mount *a, const mount *b) { return a->mnt_group_id && a->mnt_group_id == b->mnt_group_id; }

// D is the destination, with D2 its peer, DS a slave of its group and M its master. S is the
// source, with U its parent, S2 its peer and SM its master. A field stays null when the kind has
// no such mount, and the checks go by that.
struct layout {
    mount *D = nullptr, *D2 = nullptr, *DS = nullptr, *M = nullptr;
    mount *U = nullptr, *S = nullptr, *S2 = nullptr, *SM = nullptr;
};

// The destination on the top's directories, the source below a mount of
// its own.
layout build(mount_world &w, dest_kind d, source_kind s)
{
    // The steps use EXPECT because ASSERT works only in functions that return void.
    layout l;
    switch (d) {
    case D_PRIVATE:
        EXPECT_EQ(w.add(1, w.top, 0, &l.D), 0);
        break;
    case D_SHARED:
        EXPECT_EQ(w.add(1, w.top, 0, &l.D), 0);
        EXPECT_EQ(w.change(l.D, MS_PROP_SHARED, false), 0);
        EXPECT_EQ(w.bind(l.D, w.top, 1, false, &l.D2), 0);
        EXPECT_EQ(w.bind(l.D, w.top, 2, false, &l.DS), 0);
        // The bind first made DS a peer of D. Turned into a slave, it leaves the group and has
        // that group as its master.
        EXPECT_EQ(w.change(l.DS, MS_PROP_SLAVE, false), 0);
        break;
    case D_SLAVE:
    case D_SHARED_SLAVE:
        EXPECT_EQ(w.add(1, w.top, 0, &l.M), 0);
        EXPECT_EQ(w.change(l.M, MS_PROP_SHARED, false), 0);
        EXPECT_EQ(w.bind(l.M, w.top, 1, false, &l.D), 0);
        EXPECT_EQ(w.change(l.D, MS_PROP_SLAVE, false), 0);
        if (d == D_SHARED_SLAVE) {
            // A slave made shared keeps its master and gets a group of its own, so the next bind
            // makes D2 a peer of D and not of M.
            EXPECT_EQ(w.change(l.D, MS_PROP_SHARED, false), 0);
            EXPECT_EQ(w.bind(l.D, w.top, 2, false, &l.D2), 0);
        }
        break;
    }
    // The destination side may take directories 0 to 2 of the top, so the source's parent goes on
    // 3.
    EXPECT_EQ(w.add(3, w.top, 3, &l.U), 0);
    switch (s) {
    case S_PRIVATE:
        EXPECT_EQ(w.add(2, l.U, 0, &l.S), 0);
        break;
    case S_SHARED:
        EXPECT_EQ(w.add(2, l.U, 0, &l.S), 0);
        EXPECT_EQ(w.change(l.S, MS_PROP_SHARED, false), 0);
        EXPECT_EQ(w.bind(l.S, l.U, 1, false, &l.S2), 0);
        break;
    case S_SLAVE:
        // The master sits on directory 2 so that the source is on directory 0 of U for every kind,
        // which a later check relies on.
        EXPECT_EQ(w.add(2, l.U, 2, &l.SM), 0);
        EXPECT_EQ(w.change(l.SM, MS_PROP_SHARED, false), 0);
        EXPECT_EQ(w.bind(l.SM, l.U, 0, false, &l.S), 0);
        EXPECT_EQ(w.change(l.S, MS_PROP_SLAVE, false), 0);
        break;
    case S_UNBINDABLE:
        EXPECT_EQ(w.add(2, l.U, 0, &l.S), 0);
        EXPECT_EQ(w.change(l.S, MS_PROP_UNBINDABLE, false), 0);
        break;
    }
    return l;
}

TEST(Propagation, a_bind_reaches_peers_and_slaves_for_every_pair_of_kinds)
{
    // The loops run from the first to the last enumerator, 16 pairs, each in a world of its own.
    for (int d = D_PRIVATE; d <= D_SHARED_SLAVE; d++) {
        for (int s = S_PRIVATE; s <= S_UNBINDABLE; s++) {
            SCOPED_TRACE(std::string("destination ") + dest_names[d] + ", source " + source_names[s]);
            mount_world w;
            layout l = build(w, (dest_kind)d, (source_kind)s);
            ASSERT_EQ(w.check(), nullptr);
            // Taken after build, whose own steps may have moved the counter, so the later
            // comparison covers the bind alone.
            const u64 events = w.ns->event;
            mount *n = nullptr;
            int err = w.bind(l.S, l.D, 0, false, &n);
            ASSERT_EQ(w.check(), nullptr);
            if (s == S_UNBINDABLE) {
                // The refusal must leave nothing mounted, and no later check applies to this pair.
                EXPECT_EQ(err, -EINVAL);
                EXPECT_EQ(w.at(l.D, 0), nullptr);
                continue;
            }
            ASSERT_EQ(err, 0);
            EXPECT_GT(w.ns->event, events) << "the table changed";
            EXPECT_EQ(w.at(l.D, 0), n);
            const bool dest_shared = d == D_SHARED || d == D_SHARED_SLAVE;
            // Where copies go, and of which type.
            if (l.D2) {
                mount *c = w.at(l.D2, 0);
                ASSERT_NE(c, nullptr) << "the peer receives";
                EXPECT_TRUE(peers(c, n)) << "as a peer of the new mount";
            }
            if (l.DS) {
                mount *c = w.at(l.DS, 0);
                ASSERT_NE(c, nullptr) << "the slave receives";
                ASSERT_NE(c->mnt_master, nullptr);
                // Any member of the new group may serve as the master, so a peer of n is as good
                // as n.
                EXPECT_TRUE(c->mnt_master == n || peers(c->mnt_master, n)) << "as a slave of the new group";
                EXPECT_FALSE(mount_is_shared(c));
            }
            if (l.M) {
                EXPECT_EQ(w.at(l.M, 0), nullptr) << "nothing goes back to the master";
            }
            EXPECT_EQ(w.at(l.U, 0), l.S) << "the source stays where it was";
            switch (s) {
            // The new mount joins the source's group whatever the destination is, even on a
            // private one.
            case S_SHARED:
                EXPECT_TRUE(peers(n, l.S)) << "a bind of a shared mount is its peer";
                break;
            case S_SLAVE:
                EXPECT_EQ(n->mnt_master, l.SM) << "a bind of a slave has its master";
                // It is a slave in any case, and shared as well only on a shared destination.
                EXPECT_EQ(mount_is_shared(n), dest_shared);
                break;
            default:
                EXPECT_EQ(mount_is_shared(n), dest_shared) << "shared when its destination is";
                EXPECT_EQ(n->mnt_master, nullptr);
            }

            // A master's mounts still reach its slave.
            if (l.M) {
                mount *x = nullptr;
                // Directory 3 is used because 0 on D already holds the new mount.
                ASSERT_EQ(w.add(4, l.M, 3, &x), 0);
                EXPECT_NE(w.at(l.D, 3), nullptr);
                if (l.D2) {
                    EXPECT_NE(w.at(l.D2, 3), nullptr) << "and the slave's peers";
                }
                // Taken off again, so that the last part deals only with the mounts made by the
                // bind.
                ASSERT_EQ(w.umount(x, false), 0);
                EXPECT_EQ(w.at(l.D, 3), nullptr) << "the unmount reaches it too";
            }
            ASSERT_EQ(w.check(), nullptr);

            // Unmounting one copy takes the others.
            mount *victim = l.D2 ? w.at(l.D2, 0) : n;
            EXPECT_EQ(w.umount(victim, false), 0);
            EXPECT_EQ(w.at(l.D, 0), nullptr);
            if (l.D2) {
                EXPECT_EQ(w.at(l.D2, 0), nullptr);
            }
            if (l.DS) {
                EXPECT_EQ(w.at(l.DS, 0), nullptr);
            }
            EXPECT_EQ(w.check(), nullptr);
        }
    }
}

TEST(Propagation, a_busy_copy_holds_the_unmount_and_a_covering_mount_moves_down)
{
    mount_world w;
    layout l = build(w, D_SHARED, S_PRIVATE);
    mount *n = nullptr;
    ASSERT_EQ(w.bind(l.S, l.D, 0, false, &n), 0);
    mount *copy = w.at(l.D2, 0), *slave_copy = w.at(l.DS, 0);
    ASSERT_TRUE(copy && slave_copy);
    // The extra reference is on the copy and not on n, yet it must stop the unmount of n. It is
    // given back before the next try, which would otherwise be busy as well.
    mntget(copy);
    EXPECT_EQ(w.umount(n, false), -EBUSY) << "a copy with an extra reference";
    mntput(copy);
    // A mount covering the slave's copy completely does not count.
    mount *cover = w.fresh(5);
    // The cover goes on the root of the slave's copy, so the copy can be removed and the cover
    // take its place.
    ASSERT_EQ(w.graft(cover, slave_copy, slave_copy->mnt_root), 0);
    EXPECT_EQ(w.umount(n, false), 0);
    EXPECT_EQ(w.at(l.D, 0), nullptr);
    EXPECT_EQ(w.at(l.D2, 0), nullptr);
    EXPECT_EQ(w.at(l.DS, 0), cover) << "moved down onto the surviving parent";
    EXPECT_EQ(w.check(), nullptr);
    // A copy with a mount below it (not on its root) stays.
    ASSERT_EQ(w.bind(l.S, l.D, 1, false, &n), 0);
    slave_copy = w.at(l.DS, 1);
    ASSERT_NE(slave_copy, nullptr);
    // Directory 2 is not the copy's root, so this mount cannot move down. The copy stays with it,
    // but the unmount of n still succeeds.
    ASSERT_EQ(w.add(6, slave_copy, 2, nullptr), 0);
    EXPECT_EQ(w.umount(n, false), 0);
    EXPECT_EQ(w.at(l.D, 1), nullptr);
    EXPECT_EQ(w.at(l.D2, 1), nullptr);
    EXPECT_EQ(w.at(l.DS, 1), slave_copy);
    EXPECT_EQ(w.check(), nullptr);
}

TEST(Propagation, type_changes_pick_masters_free_slaves_and_reuse_group_ids)
{
    mount_world w;
    mount *a = nullptr, *b = nullptr, *c = nullptr, *s = nullptr;
    ASSERT_EQ(w.add(1, w.top, 0, &a), 0);
    ASSERT_EQ(w.change(a, MS_PROP_SHARED, false), 0);
    // Remembered because the same number is expected again once the group has gone.
    const int id = a->mnt_group_id;
    EXPECT_GE(id, 1);
    ASSERT_EQ(w.bind(a, w.top, 1, false, &b), 0);
    EXPECT_EQ(b->mnt_group_id, id);
    // One member of two made a slave: the other is its master, the group
    // keeps its id.
    ASSERT_EQ(w.change(b, MS_PROP_SLAVE, false), 0);
    EXPECT_EQ(b->mnt_master, a);
    EXPECT_EQ(a->mnt_group_id, id);
    EXPECT_EQ(b->mnt_group_id, 0);
    // A private mount with slaves but no peers or master frees them.
    ASSERT_EQ(w.bind(a, w.top, 2, false, &c), 0);
    ASSERT_EQ(w.change(c, MS_PROP_SLAVE, false), 0);
    // b and c are slaves of a by now and no peer is left. With neither a peer nor a master of a to
    // take them over, both end with a null master.
    ASSERT_EQ(w.change(a, MS_PROP_PRIVATE, false), 0);
    EXPECT_EQ(b->mnt_master, nullptr);
    EXPECT_EQ(c->mnt_master, nullptr);
    EXPECT_TRUE(list_empty(&a->mnt_slave_list));
    EXPECT_EQ(a->mnt_group_id, 0) << "the id went back";
    EXPECT_EQ(w.check(), nullptr);
    // The smallest free id is taken again.
    ASSERT_EQ(w.change(c, MS_PROP_SHARED, false), 0);
    EXPECT_EQ(c->mnt_group_id, id);
    // A slave of a shared group whose master group leaves: its slaves follow
    // the group's next member.
    ASSERT_EQ(w.bind(c, w.top, 3, false, &s), 0);
    mount *t = nullptr;
    // The group now has three members, c, s and t, and b, the parent of t, is private, so the bind
    // makes no further copies.
    ASSERT_EQ(w.bind(c, b, 0, false, &t), 0);
    ASSERT_EQ(w.change(t, MS_PROP_SLAVE, false), 0);
    EXPECT_TRUE(t->mnt_master == c || t->mnt_master == s);
    // Either peer may have been picked, so the case follows the actual choice: if it was c, then c
    // leaves the group and t must move to s.
    mount *old_master = t->mnt_master;
    ASSERT_EQ(w.change(old_master, MS_PROP_SLAVE, false), 0);
    EXPECT_EQ(t->mnt_master, old_master == c ? s : c) << "the slaves move to the peer that stays";
    EXPECT_EQ(w.check(), nullptr);
    // Unbindable and back.
    ASSERT_EQ(w.change(a, MS_PROP_UNBINDABLE, false), 0);
    EXPECT_TRUE(a->mnt_flags & MNTF_UNBINDABLE);
    mount *x = nullptr;
    EXPECT_EQ(w.bind(a, w.top, 3, false, &x), -EINVAL);
    // Making the mount shared also clears the unbindable flag.
    ASSERT_EQ(w.change(a, MS_PROP_SHARED, false), 0);
    EXPECT_FALSE(a->mnt_flags & MNTF_UNBINDABLE);
    EXPECT_EQ(w.check(), nullptr);
}

TEST(Propagation, recursive_changes_and_the_dominating_id_of_a_slave)
{
    mount_world w;
    mount *a = nullptr, *a1 = nullptr, *a2 = nullptr;
    ASSERT_EQ(w.add(1, w.top, 0, &a), 0);
    ASSERT_EQ(w.add(2, a, 0, &a1), 0);
    ASSERT_EQ(w.add(3, a1, 0, &a2), 0);
    // The change goes down the chain a, a1, a2. They are separate mounts and not copies, so a
    // group is made for each and not one for all.
    ASSERT_EQ(w.change(a, MS_PROP_SHARED, true), 0);
    EXPECT_TRUE(mount_is_shared(a) && mount_is_shared(a1) && mount_is_shared(a2));
    EXPECT_TRUE(a->mnt_group_id != a1->mnt_group_id && a1->mnt_group_id != a2->mnt_group_id);
    // A recursive bind of a shared tree: each mount of the copy joins the
    // original's group.
    mount *b = nullptr;
    ASSERT_EQ(w.bind(a, w.top, 1, true, &b), 0);
    ASSERT_NE(w.at(b, 0), nullptr);
    EXPECT_TRUE(peers(w.at(b, 0), a1));
    // Each mount of the copy becomes a slave of its own original: b of a, and the child of b of
    // a1.
    ASSERT_EQ(w.change(b, MS_PROP_SLAVE, true), 0);
    EXPECT_EQ(b->mnt_master, a);
    EXPECT_EQ(w.at(b, 0)->mnt_master, a1);
    const path root = {w.top, w.top->mnt_root};
    // Seen from the top, a is a reachable member of the master group, so its id is given.
    EXPECT_EQ(peer_group_dominating_id(b, &root), a->mnt_group_id);
    // A master group with no member under the reader's root: no id.
    const path inside_b = {b, b->mnt_root};
    EXPECT_EQ(peer_group_dominating_id(b, &inside_b), 0);
    ASSERT_EQ(w.change(a, MS_PROP_PRIVATE, true), 0);
    EXPECT_FALSE(mount_is_shared(a) || mount_is_shared(a1) || mount_is_shared(a2));
    EXPECT_EQ(b->mnt_master, nullptr);
    EXPECT_EQ(w.check(), nullptr);
}

} // namespace
