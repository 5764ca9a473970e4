// The dispatcher's program table: one slot per distinct program with its
// user count and one program reference, a full table leaving programs
// out, and an image that never switches halves without a generator.
#include "bpf/bpf_asm.h"
#include <morvu/bpf_dispatcher.h>
#include <morvu/bpf_prog.h>
#include <morvu/errno.h>
#include <morvu/slab.h>

using namespace bpf_asm;

namespace {

// Programs as the dispatcher sees them: an entry and a reference count.
struct bpf_dispatch : bpf_env {
    bpf_dispatcher d = {};
    std::vector<bpf_prog *> progs;
    // Makes one program more than the table holds, so a test can overflow it. Each starts with one
    // reference that stands for the test's own, and a slot's reference therefore shows up as a
    // count of 2.
    void SetUp() override
    {
        bpf_env::SetUp();
        mutex_init(&d.lock);
        for (u32 i = 0; i < BPF_DISPATCHER_MAX + 1; i++) {
            auto *p = static_cast<bpf_prog *>(kzalloc(sizeof(bpf_prog) + sizeof(bpf_insn), GFP_KERNEL));
            auto *aux = static_cast<bpf_prog_auxrec *>(kzalloc(sizeof(bpf_prog_auxrec), GFP_KERNEL));
            ASSERT_TRUE(p && aux);
            p->aux = aux;
            atomic64_set(&aux->refcnt, 1);
            progs.push_back(p);
        }
    }
    // Frees the programs whatever their count says, so the tests check the counts themselves. The
    // image exists only if an update created it, and its symbol, which records the page address,
    // is removed before the page is freed.
    void TearDown() override
    {
        for (bpf_prog *p : progs) {
            kfree(p->aux);
            kfree(p);
        }
        if (d.image) {
            bpf_image_sym_del(&d.ksym);
            bpf_exec_page_free(d.image);
        }
        bpf_env::TearDown();
    }
    // Returns 0 for a program that is not in the table. The argument must not be null, since null
    // would match an empty slot.
    int users(bpf_prog *p)
    {
        for (auto &s : d.progs)
            if (s.prog == p)
                return refcount_read(&s.users);
        return 0;
    }
    s64 refs(bpf_prog *p) { return atomic64_read(&p->aux->refcnt); }
};

TEST_F(bpf_dispatch, one_program_on_two_devices)
{
    bpf_prog *a = progs[0], *b = progs[1];
    bpf_dispatcher_update(&d, nullptr, a);
    bpf_dispatcher_update(&d, nullptr, a);
    EXPECT_EQ(d.num_progs, 1);
    EXPECT_EQ(users(a), 2);
    EXPECT_EQ(refs(a), 2) << "one reference for the slot";
    ASSERT_NE(d.image, nullptr);
    EXPECT_EQ(d.ksym.first_addr, (unsigned long)d.image);
    // Users go from 2 to 1, so slot and reference stay. Only the later switch from a to b takes
    // the last user away and returns the reference.
    bpf_dispatcher_update(&d, a, nullptr);
    EXPECT_EQ(users(a), 1) << "kept after one detach";
    EXPECT_EQ(d.num_progs, 1);
    bpf_dispatcher_update(&d, a, a);
    EXPECT_EQ(users(a), 1) << "the same program: nothing to do";
    // One call does both halves of a replacement: a leaves the table with its reference dropped,
    // and b comes in with one user.
    bpf_dispatcher_update(&d, a, b);
    EXPECT_EQ(users(a), 0);
    EXPECT_EQ(refs(a), 1);
    EXPECT_EQ(users(b), 1);
    EXPECT_EQ(d.image_off, 0u) << "nothing generated, nothing switched";
    bpf_dispatcher_update(&d, b, nullptr);
    EXPECT_EQ(d.num_progs, 0);
    EXPECT_EQ(refs(b), 1);
}

TEST_F(bpf_dispatch, a_full_table_leaves_the_next_program_out)
{
    for (u32 i = 0; i < BPF_DISPATCHER_MAX; i++)
        bpf_dispatcher_update(&d, nullptr, progs[i]);
    EXPECT_EQ(d.num_progs, (int)BPF_DISPATCHER_MAX);
    bpf_prog *extra = progs[BPF_DISPATCHER_MAX];
    bpf_dispatcher_update(&d, nullptr, extra);
    EXPECT_EQ(d.num_progs, (int)BPF_DISPATCHER_MAX);
    EXPECT_EQ(users(extra), 0);
    EXPECT_EQ(refs(extra), 1) << "no reference taken";
    // A freed slot takes the next program.
    bpf_dispatcher_update(&d, progs[5], extra);
    // The programs were added in order to an empty table, so progs[5] sat in slot 5, and that is
    // the slot the newcomer gets.
    EXPECT_EQ(d.progs[5].prog, extra);
    EXPECT_EQ(d.image_off, 0u);
    // Calling the preparation step directly shows why the offset stays 0: it reports that there is
    // no generator.
    EXPECT_EQ(dispatcher_image_prepare(&d, d.image), -ENOTSUPP);
    // Slot 5 now belongs to extra, so the loop detaches extra there in place of progs[5].
    for (u32 i = 0; i < BPF_DISPATCHER_MAX; i++)
        bpf_dispatcher_update(&d, i == 5 ? extra : progs[i], nullptr);
    EXPECT_EQ(d.num_progs, 0);
    // Back at one reference each, including progs[5], which was replaced earlier, and extra, which
    // was first turned away.
    for (bpf_prog *p : progs)
        EXPECT_EQ(refs(p), 1);
}

} // namespace
