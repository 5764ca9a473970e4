// Registration rules: a fixed table filled and updated sparsely with tags,
// the probe record, restriction sets and cyclic personality ids.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <vector>
#include <morvu/io_uring.h>

namespace {

// Backing store for the table tests, handed to resolve and release as the ops context. A resolved
// descriptor v is represented by the address of objs[v % 64], so 1 and 65 would share an object;
// the tests use values that do not collide.
struct fake_files {
    std::vector<int> live;      // resolved objects not yet released
    std::vector<u64> tags_seen; // tags of released slots, in order
    int objs[64];
};

// Descriptors below 100 resolve; others are EBADF.
int resolve(void *c, s32 v, void **obj)
{
    auto *f = static_cast<fake_files *>(c);
    if (v < 0 || v >= 100)
        return -EBADF;
    f->live.push_back(v);
    *obj = &f->objs[v % 64];
    return 0;
}

void release(void *c, void *obj, u64 tag)
{
    auto *f = static_cast<fake_files *>(c);
    // The slot holds just the object pointer, so the descriptor is recovered by subtraction:
    // &objs[5] gives 5, which is then matched against the live entries modulo 64.
    const int v = (int)(static_cast<int *>(obj) - f->objs);
    // One matching entry is erased per call. If the same object were resolved twice, two releases
    // would be needed to empty live, so a missing or doubled release shows up in its size.
    for (auto it = f->live.begin(); it != f->live.end(); ++it)
        if (*it % 64 == v) {
            f->live.erase(it);
            break;
        }
    // Tag 0 stands for no tag. Leaving it out lets a test tell a slot released without a tag from
    // one whose tag has to be reported.
    if (tag)
        f->tags_seen.push_back(tag);
}

TEST(io_uring_rsrc, a_table_takes_sparse_updates_and_posts_old_tags)
{
    fake_files ff;
    void *slots[4] = {};
    u64 tags[4] = {};
    io_rsrc_table t = {slots, tags, 4};
    const io_rsrc_ops ops = {resolve, release, &ff};
    const s32 vals[4] = {1, -1, 2, 3};
    const u64 vtags[4] = {10, 0, 0, 30};
    // Slots 0, 2 and 3 resolve to 1, 2 and 3 while the -1 leaves slot 1 empty, hence three live
    // objects from four values.
    ASSERT_EQ(io_rsrc_fill(&t, &ops, vals, vtags, 4), 0);
    EXPECT_EQ(ff.live.size(), 3u);
    EXPECT_EQ(slots[1], nullptr);

    // -2 keeps slot 0, -1 empties slot 2, 5 fills slot 1: three processed.
    const s32 up[3] = {-2, 5, -1};
    // The return value counts processed entries, including the kept slot and the emptied one. Live
    // descriptors are now 1, 5 and 3.
    EXPECT_EQ(io_rsrc_update(&t, &ops, 0, up, nullptr, 3), 3);
    EXPECT_EQ(slots[0], &ff.objs[1]);
    EXPECT_EQ(slots[1], &ff.objs[5]);
    EXPECT_EQ(slots[2], nullptr);
    EXPECT_TRUE(ff.tags_seen.empty()) << "slot 2 carried no tag";
    // Replacing tagged slot 3 posts its tag once.
    const s32 up3[1] = {7};
    const u64 t3[1] = {31};
    EXPECT_EQ(io_rsrc_update(&t, &ops, 3, up3, t3, 1), 1);
    EXPECT_EQ(ff.tags_seen, (std::vector<u64>{30}));
    EXPECT_EQ(tags[3], 31u);

    // A bad descriptor after a good one: the count of the good ones.
    const s32 mixed[2] = {8, 200};
    // Descriptor 8 replaces 5 in slot 1 before 200 fails, so the caller learns that one entry took
    // effect. The error itself comes back only when nothing was processed, as in the next call.
    EXPECT_EQ(io_rsrc_update(&t, &ops, 1, mixed, nullptr, 2), 1);
    const s32 bad[1] = {200};
    EXPECT_EQ(io_rsrc_update(&t, &ops, 1, bad, nullptr, 1), -EBADF);
    // -1 or -2 with a tag, past the end, and an overflowing offset.
    const s32 keep[1] = {-2};
    const u64 tag1[1] = {1};
    EXPECT_EQ(io_rsrc_update(&t, &ops, 0, keep, tag1, 1), -EINVAL);
    EXPECT_EQ(io_rsrc_update(&t, &ops, 3, up, nullptr, 2), -EINVAL);
    // In 32 bits 0xffffffff + 2 wraps to 1, which would pass a plain comparison with the four
    // slots, so the sum has to be tested for wrapping as well.
    EXPECT_EQ(io_rsrc_update(&t, &ops, 0xffffffffu, up, nullptr, 2), -EOVERFLOW);
    int occupied = 0;
    for (void *s : slots)
        occupied += s != nullptr;
    // Comparing the two counts, not a fixed number, catches both a leaked object and a slot that
    // still points at a released one, whatever the failed update left in slot 1.
    EXPECT_EQ((size_t)occupied, ff.live.size());
}

TEST(io_uring_rsrc, a_refused_fill_holds_nothing)
{
    fake_files ff;
    void *slots[3] = {};
    io_rsrc_table t = {slots, nullptr, 3};
    const io_rsrc_ops ops = {resolve, release, &ff};
    const s32 vals[3] = {1, 2, 500};
    // Descriptors 1 and 2 are resolved before 500 fails, so the fill must release both and clear
    // their slots again.
    EXPECT_EQ(io_rsrc_fill(&t, &ops, vals, nullptr, 3), -EBADF);
    EXPECT_TRUE(ff.live.empty());
    EXPECT_TRUE(slots[0] == nullptr && slots[1] == nullptr);
    u64 tags[3] = {};
    // The slots array is reused, which relies on the refused fill above having left it empty.
    io_rsrc_table tt = {slots, tags, 3};
    const s32 empty_tagged[3] = {1, -1, 2};
    const u64 vt[3] = {0, 5, 0};
    EXPECT_EQ(io_rsrc_fill(&tt, &ops, empty_tagged, vt, 3), -EINVAL) << "an empty slot carries no tag";
    EXPECT_TRUE(ff.live.empty());
    EXPECT_TRUE(ff.tags_seen.empty());
}

TEST(io_uring_rsrc, probe_reports_the_table_and_refuses_dirty_records)
{
    // Room for the header and 40 operation records. It starts zeroed because the fill refuses a
    // record with stray bytes in it.
    alignas(8) u8 buf[sizeof(io_uring_probe) + 40 * sizeof(io_uring_probe_op)] = {};
    auto *p = reinterpret_cast<io_uring_probe *>(buf);
    ASSERT_EQ(io_probe_fill(p, 10), 0);
    // The highest opcode is 36 however few records are asked for; ops_len tells how many were
    // written.
    EXPECT_EQ(p->last_op, 36);
    EXPECT_EQ(p->ops_len, 10);
    for (u32 i = 0; i < 10; i++)
        EXPECT_EQ(p->ops[i].op, i);
    // The previous fill left its results in the buffer, so it has to be cleared before the next
    // call or the record would count as dirty.
    memset(buf, 0, sizeof buf);
    ASSERT_EQ(io_probe_fill(p, 40), 0);
    EXPECT_EQ(p->ops_len, 37) << "no more than the opcodes there are";
    // Only 40 records fit in buf, so a count of 257 must be refused before the records are walked.
    EXPECT_EQ(io_probe_fill(p, 257), -EINVAL);
    memset(buf, 0, sizeof buf);
    // With records of 8 bytes this is byte 2 of ops[3], the last of the four requested, so the
    // check has to reach the end of the range.
    buf[sizeof(io_uring_probe) + 3 * 8 + 2] = 1;
    EXPECT_EQ(io_probe_fill(p, 4), -EINVAL);
}

TEST(io_uring_rsrc, restrictions_allow_what_they_list)
{
    io_uring_restriction r[4] = {};
    r[0].opcode = IORING_RESTRICTION_SQE_OP;
    r[0].op = IORING_OP_NOP;
    r[1].opcode = IORING_RESTRICTION_REGISTER_OP;
    r[1].op = IORING_REGISTER_PROBE;
    r[2].opcode = IORING_RESTRICTION_SQE_FLAGS_ALLOWED;
    r[2].op = IOSQE_IO_LINK;
    r[3].opcode = IORING_RESTRICTION_SQE_FLAGS_REQUIRED;
    r[3].op = IOSQE_ASYNC;
    io_restriction_sets s;
    ASSERT_EQ(io_restrictions_parse(r, 4, &s), 0);
    EXPECT_TRUE(s.registered);
    // IOSQE_ASYNC is listed only as required, yet it passes: a required flag counts as allowed
    // too. IOSQE_IO_DRAIN below is in neither list and is refused.
    EXPECT_EQ(io_restrictions_check_sqe(&s, IORING_OP_NOP, IOSQE_ASYNC), 0);
    EXPECT_EQ(io_restrictions_check_sqe(&s, IORING_OP_NOP, IOSQE_ASYNC | IOSQE_IO_LINK), 0);
    EXPECT_EQ(io_restrictions_check_sqe(&s, IORING_OP_NOP, 0), -EACCES) << "a required flag missing";
    EXPECT_EQ(io_restrictions_check_sqe(&s, IORING_OP_NOP, IOSQE_ASYNC | IOSQE_IO_DRAIN), -EACCES);
    EXPECT_EQ(io_restrictions_check_sqe(&s, IORING_OP_READ, IOSQE_ASYNC), -EACCES);
    EXPECT_TRUE(io_restrictions_allow_register(&s, IORING_REGISTER_PROBE));
    EXPECT_FALSE(io_restrictions_allow_register(&s, IORING_REGISTER_FILES));
    // One bad entry spoils the whole set, although the other three are still good: registered
    // drops back to false and the earlier permissions are gone.
    r[1].op = 20;
    EXPECT_EQ(io_restrictions_parse(r, 4, &s), -EINVAL);
    EXPECT_FALSE(s.registered);
    EXPECT_FALSE(io_restrictions_allow_register(&s, IORING_REGISTER_PROBE)) << "every restriction cleared";
}

// An id counts as taken when its entry is non-zero; an id past the end of the vector counts as
// free.
bool taken(void *data, u32 id) { return static_cast<std::vector<u32> *>(data)->size() > id && (*static_cast<std::vector<u32> *>(data))[id]; }

TEST(io_uring_rsrc, personality_ids_are_cyclic_from_one)
{
    std::vector<u32> used(65536, 0);
    EXPECT_EQ(io_personality_next(0, taken, &used), 1u);
    used[1] = used[2] = 1;
    // The search starts after the last id given, so from 1 it tries 2, finds it taken and settles
    // on 3.
    EXPECT_EQ(io_personality_next(1, taken, &used), 3u);
    EXPECT_EQ(io_personality_next(65535, taken, &used), 3u) << "after 65535 comes 1, then the first free";
    for (auto &u : used)
        u = 1;
    // With every id taken the search must end and not circle for ever; 0 is never handed out, so
    // it can report the failure.
    EXPECT_EQ(io_personality_next(5, taken, &used), 0u);
}

} // namespace
