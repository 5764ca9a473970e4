// Trampoline records without a generator or patcher: links are done and
// undone, counts and lists come back, images are released through every
// grace period and the record table is shared per key.
#include "bpf/bpf_asm.h"
#include "seam/seam_workqueue.h"
#include <morvu/bpf_trampoline.h>
#include <morvu/bpf_verifier.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include "../../../kernel/rcu/tasks_internal.h"

using namespace bpf_asm;

namespace {

// Links hand-made programs to trampoline records and checks the lists, counts and native pages
// left behind. Generating and patching both answer -ENOTSUPP here, so a link that gets that far
// has to be undone, and most of the tests watch that undoing. Retired images are freed by queued
// callbacks and work items, so drain() runs before the page count is compared with its starting
// value. Records are shared by key and counted: a get takes a reference, and the last put takes an
// empty record out of the table.
constexpr u32 FENTRY = 24, FEXIT = 25, FMOD_RET = 26, LSM = 27;

struct bpf_tramp : bpf_env {
    std::vector<bpf_prog *> progs;
    long pages_before = 0;
    void SetUp() override
    {
        bpf_env::SetUp();
        // The page counter is global, so the tests compare with its value at the start.
        pages_before = bpf_native_pages_used;
    }
    void TearDown() override
    {
        // Pending callbacks run first, while the programs still exist.
        drain();
        for (bpf_prog *p : progs) {
            kfree(p->aux);
            kfree(p);
        }
        bpf_env::TearDown();
    }
    // Makes a zeroed program with just the fields set below; TearDown frees it. The default type
    // 26 is a program type and has nothing to do with FMOD_RET, an attach type with the same
    // number. The tests also pass 28 for extensions and 29 for LSM programs.
    bpf_prog *prog(u32 attach, u32 type = 26)
    {
        auto *p = static_cast<bpf_prog *>(kzalloc(sizeof(bpf_prog), GFP_KERNEL));
        auto *aux = static_cast<bpf_prog_auxrec *>(kzalloc(sizeof(bpf_prog_auxrec), GFP_KERNEL));
        p->aux = aux;
        aux->owner = p;
        p->prog_type = type;
        p->expected_attach = attach;
        atomic64_set(&aux->refcnt, 1);
        progs.push_back(p);
        return p;
    }
    // Runs every grace period and work item a retired image waits for.
    static void drain()
    {
        // Several rounds, because a callback or work item may queue the next stage of a release.
        for (int round = 0; round < 4; round++) {
            rcu_callback_node *list = rcu_tasks_trace.cbs_head;
            // The list is detached before any callback runs, so one that queues again goes onto a
            // fresh list for the next round.
            rcu_tasks_trace.cbs_head = nullptr;
            rcu_tasks_trace.cbs_tail = &rcu_tasks_trace.cbs_head;
            while (list) {
                // Read first, since the callback may free the node.
                rcu_callback_node *next = list->next;
                list->func(list);
                list = next;
            }
            seam_rcu_quiescent();
            seam_rcu_quiescent();
            seam_workqueue_run();
        }
    }
    static bpf_attach_target target(unsigned long addr, u8 nargs)
    {
        bpf_attach_target t = {};
        t.target_addr = addr;
        t.func_model.nr_args = nargs;
        return t;
    }
    // Walks the lists themselves and ignores progs_cnt, so a list and a count that disagree show
    // up.
    static int listed(bpf_trampoline_record *tr)
    {
        int n = 0;
        for (const hlist_head &h : tr->progs_hlist)
            for (hlist_node *x = h.first; x; x = x->next)
                n++;
        return n;
    }
    static void expect_empty(bpf_trampoline_record *tr)
    {
        EXPECT_EQ(listed(tr), 0);
        for (int c : tr->progs_cnt)
            EXPECT_EQ(c, 0);
        EXPECT_EQ(tr->cur_image, nullptr);
        EXPECT_EQ(tr->selector, 0u);
        EXPECT_EQ(tr->extension_prog, nullptr);
    }
};

TEST_F(bpf_tramp, buckets_take_the_top_ten_bits_of_the_mixed_key)
{
    EXPECT_EQ(bpf_trampoline_bucket(0), 0u);
    // Shifting a 32-bit product right by 22 leaves ten bits; key 1 lands in bucket 391.
    EXPECT_EQ(bpf_trampoline_bucket(1), 0x61C88647u >> 22);
    // The high half is mixed in, not dropped.
    EXPECT_NE(bpf_trampoline_bucket(1ull << 32), bpf_trampoline_bucket(0));
    EXPECT_NE(bpf_trampoline_bucket(bpf_trampoline_key(7, 5)), bpf_trampoline_bucket(bpf_trampoline_key(8, 5)));
    for (u64 k : {0ull, 1ull, ~0ull, 0x123456789abcdefull})
        EXPECT_LT(bpf_trampoline_bucket(k), BPF_TRAMP_TABLE_SIZE);
}

TEST_F(bpf_tramp, kinds_follow_the_expected_attach_type)
{
    // The last field is the return type id, and 0 means void.
    btf_type_record void_ret = {0, (u32)BTF_KIND_FUNC_PROTO << 24, 0};
    btf_type_record int_ret = {0, (u32)BTF_KIND_FUNC_PROTO << 24, 1};
    bpf_prog *lsm_void = prog(LSM, 29), *lsm_int = prog(LSM, 29);
    lsm_void->aux->attach_fn_proto = &void_ret;
    lsm_int->aux->attach_fn_proto = &int_ret;
    EXPECT_EQ(bpf_trampoline_kind(prog(FENTRY)), BPF_TRAMP_FENTRY);
    EXPECT_EQ(bpf_trampoline_kind(prog(FEXIT)), BPF_TRAMP_FEXIT);
    EXPECT_EQ(bpf_trampoline_kind(prog(FMOD_RET)), BPF_TRAMP_MODIFY_RETURN);
    // A void hook has no result to change, so its program runs at exit; a hook that returns an int
    // gets the modify-return kind.
    EXPECT_EQ(bpf_trampoline_kind(lsm_void), BPF_TRAMP_FEXIT);
    EXPECT_EQ(bpf_trampoline_kind(lsm_int), BPF_TRAMP_MODIFY_RETURN);
    // The program type 28 decides here; the expected attach type is 0.
    EXPECT_EQ(bpf_trampoline_kind(prog(0, 28)), BPF_TRAMP_REPLACE);
}

TEST_F(bpf_tramp, gets_of_one_key_share_the_record_and_keep_the_first_target)
{
    const u64 key = bpf_trampoline_key(3, 9);
    bpf_attach_target first = target(0x1000, 2), second = target(0x2000, 4);
    bpf_trampoline_record *a = bpf_trampoline_get(key, &first);
    ASSERT_NE(a, nullptr);
    bpf_trampoline_record *b = bpf_trampoline_get(key, &second);
    EXPECT_EQ(a, b);
    EXPECT_EQ(refcount_read(&a->refcnt), 2u);
    // The second get found the record and left its target alone: the address and argument count
    // are still those of first.
    EXPECT_EQ(a->func.addr, reinterpret_cast<void *>(0x1000));
    EXPECT_EQ(a->func.model.nr_args, 2);
    bpf_trampoline_record *other = bpf_trampoline_get(key + 1, &second);
    EXPECT_NE(other, a);
    bpf_trampoline_put(other);
    bpf_trampoline_put(b);
    // The lookup takes no reference, so the single put below is enough to free the record.
    EXPECT_EQ(bpf_trampoline_lookup(key), a) << "one reference left";
    bpf_trampoline_put(a);
    EXPECT_EQ(bpf_trampoline_lookup(key), nullptr) << "freed at the last put";
    // A null record is accepted and ignored.
    bpf_trampoline_put(nullptr);
    // The bucket takes a fresh record for the same key.
    bpf_trampoline_record *again = bpf_trampoline_get(key, &second);
    ASSERT_NE(again, nullptr);
    // The address comes from second, so this is a new record and not the old one with its first
    // target.
    EXPECT_EQ(again->func.addr, reinterpret_cast<void *>(0x2000));
    bpf_trampoline_put(again);
}

TEST_F(bpf_tramp, a_failed_link_is_undone_and_the_program_cannot_link_again)
{
    bpf_attach_target tgt = target(0x1000, 1);
    bpf_trampoline_record *tr = bpf_trampoline_get(1, &tgt);
    ASSERT_NE(tr, nullptr);
    for (u32 at : {FENTRY, FEXIT, FMOD_RET}) {
        // A new program for each kind, since one that was taken off is refused with -EBUSY from
        // then on.
        bpf_prog *p = prog(at);
        EXPECT_EQ(bpf_trampoline_link_prog(p, tr), -ENOTSUPP) << at;
        expect_empty(tr);
        EXPECT_EQ(bpf_trampoline_link_prog(p, tr), -EBUSY) << "taken off once, never again";
        expect_empty(tr);
    }
    // The failed links retired their images, whose pages come back only once the queued callbacks
    // and work have run.
    drain();
    EXPECT_EQ(bpf_native_pages_used, pages_before) << "every image's page given back";
    bpf_trampoline_put(tr);
    EXPECT_EQ(bpf_trampoline_lookup(1), nullptr);
}

TEST_F(bpf_tramp, a_failed_extension_leaves_room_for_a_tracing_program)
{
    bpf_attach_target tgt = target(0x1000, 1);
    bpf_trampoline_record *tr = bpf_trampoline_get(2, &tgt);
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(bpf_trampoline_link_prog(prog(0, 28), tr), -ENOTSUPP);
    // Includes extension_prog: left set, it would block the tracing program below.
    expect_empty(tr);
    EXPECT_EQ(bpf_trampoline_link_prog(prog(FENTRY), tr), -ENOTSUPP) << "reached the generator, not -EBUSY";
    expect_empty(tr);
    bpf_trampoline_put(tr);
}

TEST_F(bpf_tramp, limits_and_refusals_come_before_any_image)
{
    bpf_attach_target tgt = target(0x1000, 1);
    bpf_trampoline_record *tr = bpf_trampoline_get(3, &tgt);
    ASSERT_NE(tr, nullptr);
    // Forty programs as an earlier generation would have left them.
    std::vector<bpf_prog *> held;
    for (u32 i = 0; i < BPF_MAX_TRAMP_PROGS; i++) {
        // Fentry and fexit take turns, so neither list reaches the limit alone.
        bpf_prog *p = prog(i % 2 ? FEXIT : FENTRY);
        const int kind = bpf_trampoline_kind(p);
        hlist_add_head(&p->aux->tramp_hlist, &tr->progs_hlist[kind]);
        tr->progs_cnt[kind]++;
        held.push_back(p);
    }
    // No program of this kind is linked yet, so the limit covers all kinds together.
    EXPECT_EQ(bpf_trampoline_link_prog(prog(FMOD_RET), tr), -E2BIG);
    EXPECT_EQ(bpf_native_pages_used, pages_before) << "no image was made";
    EXPECT_EQ(bpf_trampoline_link_prog(prog(0, 28), tr), -EBUSY) << "no extension beside programs";
    // This program is already on a list, but the limit is tested first, so the answer is not
    // -EBUSY.
    EXPECT_EQ(bpf_trampoline_link_prog(held[0], tr), -E2BIG);

    // A record still holding programs is not freed by its last put.
    bpf_trampoline_get(3, nullptr);
    seam_log_clear();
    // The two puts match the two gets and bring the count to zero, yet the record stays in the
    // table.
    bpf_trampoline_put(tr);
    bpf_trampoline_put(tr);
    EXPECT_EQ(bpf_trampoline_lookup(3), tr);
    for (bpf_prog *p : held) {
        // Takes the programs off by hand, list and count together, as they were put on.
        hlist_del(&p->aux->tramp_hlist);
        tr->progs_cnt[bpf_trampoline_kind(p)]--;
    }
    // The count is already at zero, so it is set to one to let a last put free the now empty
    // record.
    refcount_set(&tr->refcnt, 1);
    bpf_trampoline_put(tr);
    EXPECT_EQ(bpf_trampoline_lookup(3), nullptr);
}

TEST_F(bpf_tramp, unlinking_takes_the_program_off_and_reports_the_patcher)
{
    bpf_attach_target tgt = target(0x1000, 1);
    bpf_trampoline_record *tr = bpf_trampoline_get(4, &tgt);
    ASSERT_NE(tr, nullptr);
    bpf_prog *a = prog(FENTRY), *b = prog(FEXIT);
    // Put on the lists directly, because a real link would be undone here.
    hlist_add_head(&a->aux->tramp_hlist, &tr->progs_hlist[BPF_TRAMP_FENTRY]);
    hlist_add_head(&b->aux->tramp_hlist, &tr->progs_hlist[BPF_TRAMP_FEXIT]);
    tr->progs_cnt[BPF_TRAMP_FENTRY] = tr->progs_cnt[BPF_TRAMP_FEXIT] = 1;
    // One left: a new image is tried, and the generator refuses.
    EXPECT_EQ(bpf_trampoline_unlink_prog(a, tr), -ENOTSUPP);
    // The program is off although the call reported an error: removal does not wait for the
    // patcher to succeed.
    EXPECT_EQ(tr->progs_cnt[BPF_TRAMP_FENTRY], 0);
    EXPECT_EQ(tr->progs_cnt[BPF_TRAMP_FEXIT], 1);
    EXPECT_EQ(listed(tr), 1);
    // None left: the call is patched out, which the patcher refuses too.
    EXPECT_EQ(bpf_trampoline_unlink_prog(b, tr), -ENOTSUPP);
    expect_empty(tr);
    drain();
    EXPECT_EQ(bpf_native_pages_used, pages_before);

    // An extension that was never recorded: refused, nothing changes.
    seam_log_clear();
    EXPECT_EQ(bpf_trampoline_unlink_prog(prog(0, 28), tr), -EINVAL);
    expect_empty(tr);
    bpf_trampoline_put(tr);
}

TEST_F(bpf_tramp, an_image_carries_its_symbol_and_page_until_released)
{
    bpf_trampoline_image *im = nullptr;
    ASSERT_EQ(bpf_trampoline_image_alloc(42, 3, &im), 0);
    EXPECT_STREQ(im->ksym.sym_name, "bpf_trampoline_42_3");
    // Any address within the image finds its symbol, here one 100 bytes in.
    EXPECT_EQ(bpf_ksym_find_by_addr((unsigned long)im->image + 100), &im->ksym);
    EXPECT_EQ(bpf_native_pages_used, pages_before + 1);
    // Saved now, because im may no longer be read once it has been released.
    const unsigned long addr = (unsigned long)im->image;
    bpf_trampoline_image_put(im);
    EXPECT_EQ(bpf_native_pages_used, pages_before + 1) << "freed only after the grace periods";
    drain();
    EXPECT_EQ(bpf_native_pages_used, pages_before);
    EXPECT_EQ(bpf_ksym_find_by_addr(addr + 100), nullptr);
}

} // namespace
