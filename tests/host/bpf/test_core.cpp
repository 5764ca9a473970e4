// Program objects: allocation, growth, the tag and the deferred release
// with its map references and subprograms.
#include "bpf_asm.h"
#include <morvu/bpf_map.h>
#include <gtest/gtest.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "seam/seam_workqueue.h"

using namespace bpf_asm;

namespace {

// Allocates program objects directly, works on their fields and compares the results with known
// page counts, digests and reference counts. The tag tests load instructions with set_insns and
// then hash them with tag_hex, reusing one program for many inputs. Programs without outside
// references go back through bpf_prog_free_memory at once. The two release tests call
// bpf_prog_free instead, whose effects appear only after seam_workqueue_run, so their checks
// follow that call. The fake map callbacks report through two counters that live outside the
// fixture.
struct bpf_core : bpf_env {};

TEST_F(bpf_core, alloc_gives_zeroed_pages_record_and_stats)
{
    // 600 instructions take 4800 bytes before the header is added, which is more than one
    // 4096-byte page and gives the two pages expected below.
    bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(600), 0);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->page_count, 2u);
    EXPECT_EQ(fp->len, 0u);
    EXPECT_EQ(fp->run_entry, nullptr);
    ASSERT_NE(fp->aux, nullptr);
    EXPECT_EQ(fp->aux->owner, fp);
    EXPECT_NE(fp->aux->run_stats, nullptr);
    EXPECT_TRUE(list_empty(&fp->aux->image_sym.list_node));
    const u8 *b = reinterpret_cast<const u8 *>(fp->insnsi);
    for (unsigned i = 0; i < 600 * 8; i++)
        ASSERT_EQ(b[i], 0) << i;
    bpf_prog_free_memory(fp);
    // A size of 1 still takes a whole page. The bare variant sets up the aux record too, but
    // leaves its statistics pointer null.
    bpf_prog *bare = bpf_prog_alloc_bare(1, 0);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->page_count, 1u);
    EXPECT_EQ(bare->aux->run_stats, nullptr);
    bpf_prog_free_memory(bare);
}

TEST_F(bpf_core, resize_within_pages_is_free_beyond_charges_delta)
{
    bpf_prog *fp = bpf_prog_alloc(100, 0);
    ASSERT_NE(fp, nullptr);
    // Growth is charged to this user, so it has to be set before the resize for the counter to
    // move.
    fp->aux->charged_user = &root_uid_accounting;
    const int locked = atomic_read(&root_uid_accounting.locked_vm);
    // The 100-byte program already owns a full page, so growing to 4096 bytes returns the same
    // pointer and charges nothing.
    EXPECT_EQ(bpf_prog_resize(fp, 4096, 0), fp);
    EXPECT_EQ(atomic_read(&root_uid_accounting.locked_vm), locked);
    fp->len = 3;
    // A marker in the third slot shows that the instructions move along with the header when the
    // program grows.
    fp->insnsi[2] = mov64i(5, 5);
    // 12289 bytes round up to four pages. One was held before, so three are charged. From here on
    // np replaces fp, and the owner link in aux has to follow it.
    bpf_prog *np = bpf_prog_resize(fp, 3 * 4096 + 1, 0);
    ASSERT_NE(np, nullptr);
    EXPECT_EQ(np->page_count, 4u);
    EXPECT_EQ(atomic_read(&root_uid_accounting.locked_vm), locked + 3);
    EXPECT_EQ(np->aux->owner, np);
    EXPECT_EQ(np->len, 3u);
    EXPECT_EQ(np->insnsi[2].imm, 5);
    // The three pages charged by the resize are given back by hand, because root_uid_accounting is
    // a global that outlives the test.
    bpf_user_memlock_uncharge(&root_uid_accounting, 3);
    bpf_prog_free_memory(np);
}

// Replaces the whole program. There is no check for room, so the caller must have allocated
// enough; the longest program used here is 20 instructions, or 160 bytes.
void set_insns(bpf_prog *fp, const prog &p)
{
    fp->len = (u32)p.size();
    memcpy(fp->insnsi, p.data(), p.size() * 8);
}

// Computes the tag anew on each call and prints it high digit first, so a byte 0x2f becomes "2f".
std::string tag_hex(bpf_prog *fp)
{
    EXPECT_EQ(bpf_prog_compute_tag(fp), 0);
    std::string s;
    for (u8 b : fp->prog_tag) {
        s += "0123456789abcdef"[b >> 4];
        s += "0123456789abcdef"[b & 15];
    }
    return s;
}

TEST_F(bpf_core, tag_is_sha1_prefix_of_big_endian_instructions)
{
    bpf_prog *fp = bpf_prog_alloc(4096, 0);
    // Digests from an independent SHA-1 of the instruction bytes.
    EXPECT_EQ(tag_hex(fp), "da39a3ee5e6b4b0d") << "empty program";
    set_insns(fp, {exit_()});
    EXPECT_EQ(tag_hex(fp), "2046176fc1f44c75");
    set_insns(fp, {mov64i(0, 42), exit_()});
    EXPECT_EQ(tag_hex(fp), "33e3f1e46f3af304");
    // 56 bytes of instructions: the length no longer fits the first block.
    prog seven(7, mov64i(0, 42));
    set_insns(fp, seven);
    const std::string t7 = tag_hex(fp);
    // Only the immediate of the seventh instruction changes, so a different tag proves that the
    // end of the 56 bytes is hashed as well.
    seven[6].imm = 43;
    set_insns(fp, seven);
    EXPECT_NE(tag_hex(fp), t7);
    // A whole block of instructions (the padding takes a block of its own)
    // and two and a half blocks: r0 = i for each i.
    for (const auto &[n, digest] : {std::pair<u32, const char *>{8, "e301229afa240b9b"}, {20, "3c255c2b71e07a98"}}) {
        prog counted;
        for (u32 i = 0; i < n; i++)
            counted.push_back(mov64i(0, (s32)i));
        set_insns(fp, counted);
        EXPECT_EQ(tag_hex(fp), digest) << n;
    }
    bpf_prog_free_memory(fp);
}

TEST_F(bpf_core, tag_ignores_map_descriptor_numbers)
{
    bpf_prog *fp = bpf_prog_alloc(4096, 0);
    // Builds a wide load, which fills two instruction slots, plus an exit. The source register
    // field src says whether the 64-bit constant is a map descriptor or plain data.
    auto with_map = [&](unsigned src, u64 fd) {
        prog p;
        ld64(p, 1, fd, src);
        p.push_back(exit_());
        set_insns(fp, p);
        return tag_hex(fp);
    };
    // The second constant differs from 3 in both halves, 9 in the low one and 0x12345678 in the
    // high one, so equal tags mean that both immediates are left out.
    EXPECT_EQ(with_map(BPF_PSEUDO_MAP_FD, 3), with_map(BPF_PSEUDO_MAP_FD, 0x1234567800000009ull));
    EXPECT_EQ(with_map(BPF_PSEUDO_MAP_VALUE, 4), with_map(BPF_PSEUDO_MAP_VALUE, 0x0000000700000011ull));
    EXPECT_NE(with_map(0, 3), with_map(0, 4)) << "a plain constant is hashed";
    // The second half is zeroed only when its first four bytes are zero,
    // and it never starts a pair itself.
    prog p;
    ld64(p, 1, 3, BPF_PSEUDO_MAP_FD);
    p.push_back(op(BPF_LD | BPF_IMM | BPF_DW, 2, BPF_PSEUDO_MAP_FD, 0, 5));
    p.push_back(op(0, 0, 0, 0, 6));
    set_insns(fp, p);
    const std::string a = tag_hex(fp);
    // Slots 2 and 3 are a second pair directly behind the first. Changing their immediates from 5
    // and 6 to 7 and 8 must not show in the tag.
    p[2].imm = 7;
    p[3].imm = 8;
    set_insns(fp, p);
    EXPECT_EQ(tag_hex(fp), a);
    // The nonzero opcode in slot 1 breaks the first pair, so its immediate counts and going from 9
    // to 10 changes the tag.
    p[1] = op(BPF_LD | BPF_IMM | BPF_DW, 0, 0, 0, 9); // not a second half
    set_insns(fp, p);
    const std::string b = tag_hex(fp);
    p[1].imm = 10;
    set_insns(fp, p);
    EXPECT_NE(tag_hex(fp), b);
    bpf_prog_free_memory(fp);
}

// These keep their values between tests, so a test that reads them resets them first.
int maps_freed, pokes_untracked;
// The maps are made with new, so the callback that ends their life uses delete.
void fake_map_free(bpf_map *map)
{
    maps_freed++;
    delete map;
}
void fake_poke_untrack(bpf_map *, bpf_prog_auxrec *) { pokes_untracked++; }
constexpr bpf_map_operations fake_ops = {.map_free = fake_map_free, .map_poke_untrack = fake_poke_untrack};
// Without an untrack callback the release has to skip that step, which is why only the map using
// fake_ops is counted in pokes_untracked.
constexpr bpf_map_operations plain_ops = {.map_free = fake_map_free, .map_poke_untrack = nullptr};

TEST_F(bpf_core, release_drops_maps_in_a_worker)
{
    maps_freed = pokes_untracked = 0;
    bpf_prog *fp = bpf_prog_alloc(4096, 0);
    auto *m1 = new bpf_map{};
    auto *m2 = new bpf_map{};
    m1->ops = &fake_ops;
    m2->ops = &plain_ops;
    atomic64_set(&m1->refcnt, 1);
    // The program's release drops one reference from each map: m1 goes from 1 to 0 and is freed,
    // m2 goes from 2 to 1 and stays.
    atomic64_set(&m2->refcnt, 2);
    fp->aux->bound_maps = static_cast<bpf_map **>(kcalloc(2, sizeof(bpf_map *), GFP_KERNEL));
    fp->aux->bound_maps[0] = m1;
    fp->aux->bound_maps[1] = m2;
    fp->aux->bound_map_cnt = 2;
    bpf_prog_free(fp);
    EXPECT_EQ(maps_freed, 0) << "nothing before the work item runs";
    seam_workqueue_run();
    seam_workqueue_run(); // the map's own release work
    EXPECT_EQ(pokes_untracked, 1);
    EXPECT_EQ(maps_freed, 1) << "m2 keeps a reference";
    EXPECT_EQ(atomic64_read(&m2->refcnt), 1);
    bpf_map_put(m2);
    EXPECT_EQ(maps_freed, 1) << "freed from a work item";
    seam_workqueue_run();
    EXPECT_EQ(maps_freed, 2);
}

TEST_F(bpf_core, subprograms_free_the_shared_poke_table_once)
{
    bpf_prog *main_prog = bpf_prog_alloc(4096, 0);
    bpf_map dummy = {};
    bpf_poke_desc d = {};
    d.map = &dummy;
    // The return value is the index of the new entry, so adding the same descriptor twice gives 0
    // and then 1.
    ASSERT_EQ(bpf_prog_add_poke(main_prog, &d), 0);
    ASSERT_EQ(bpf_prog_add_poke(main_prog, &d), 1);
    main_prog->aux->subprog_cnt = 2;
    main_prog->aux->subprog_objs = static_cast<bpf_prog **>(kcalloc(2, sizeof(bpf_prog *), GFP_KERNEL));
    for (u32 i = 0; i < 2; i++) {
        bpf_prog *sub = bpf_prog_alloc(4096, 0);
        sub->aux->subprog_index = i;
        // Main program and both subprograms hold the same table pointer, so the release meets it
        // three times and may free it once.
        sub->aux->poke_table = main_prog->aux->poke_table;
        sub->aux->poke_cnt = 2;
        main_prog->aux->subprog_objs[i] = sub;
    }
    bpf_prog_free(main_prog);
    EXPECT_GE(seam_workqueue_run(), 1u); // a double free would stop the sanitizer here
}

TEST_F(bpf_core, native_line_info_only_when_wanted)
{
    bpf_prog *fp = bpf_prog_alloc(4096, 0);
    fp->aux->line_info_count = 3;
    // Three line records alone are not enough: without the wanted bit the call succeeds and
    // allocates nothing.
    EXPECT_EQ(bpf_prog_native_linfo_alloc(fp), 0);
    EXPECT_EQ(fp->aux->native_line_info, nullptr);
    fp->prog_bits |= BPF_PROG_NATIVE_WANTED;
    EXPECT_EQ(bpf_prog_native_linfo_alloc(fp), 0);
    ASSERT_NE(fp->aux->native_line_info, nullptr);
    // No generator has filled the new table, so its first entry is still null and the trim drops
    // the whole table.
    bpf_prog_native_linfo_trim(fp);
    EXPECT_EQ(fp->aux->native_line_info, nullptr) << "first entry null";
    fp->aux->line_info_count = 0;
    bpf_prog_linfo_free(fp);
    bpf_prog_free_memory(fp);
    // The call returns u64, so the expected error is widened as a signed number first and keeps
    // its upper bits set.
    EXPECT_EQ(bpf_event_output(nullptr, 0, nullptr, 0, nullptr, 0, nullptr), (u64)(s64)-524);
}

} // namespace
