// Attachments that need generated code, in the image: a tracing program
// and an extension on one trampoline, and a struct_ops map, all refused
// with -ENOTSUPP and nothing left behind once every grace period ran.
#include <morvu/ktest.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_trampoline.h>
#include <morvu/bpf_verifier.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/rcupdate.h>
#include <morvu/rcupdate_trace.h>
#include <morvu/slab.h>
#include <morvu/workqueue.h>
#include "ktest_assert.h"

namespace {

bpf_prog *fake_prog(u32 type, u32 attach)
{
    auto *p = static_cast<bpf_prog *>(kzalloc(sizeof(bpf_prog), GFP_KERNEL));
    auto *aux = static_cast<bpf_prog_auxrec *>(kzalloc(sizeof(bpf_prog_auxrec), GFP_KERNEL));
    if (!p || !aux) {
        kfree(p);
        kfree(aux);
        return nullptr;
    }
    p->aux = aux;
    aux->owner = p;
    p->prog_type = type;
    p->expected_attach = attach;
    return p;
}

void free_fake(bpf_prog *p)
{
    kfree(p->aux);
    kfree(p);
}

// Retired images wait for tasks-trace RCU, RCU and a work item, then RCU
// again for the record.
void wait_for_images()
{
    rcu_barrier_tasks_trace();
    rcu_barrier();
    flush_workqueue(system_wq);
    rcu_barrier();
}

} // namespace

KTEST(bpf_trampoline, tracing_and_extension_attachments_are_undone)
{
    const long pages = bpf_native_pages_used;
    const u64 key = bpf_trampoline_key(0, 4242);
    bpf_attach_target tgt = {};
    tgt.target_addr = 0xc0001000;
    tgt.func_model.nr_args = 1;
    bpf_trampoline_record *tr = bpf_trampoline_get(key, &tgt);
    KT_ASSERT(tr);
    bpf_prog *ext = fake_prog(28, 0), *fentry = fake_prog(26, 24);
    KT_ASSERT(ext && fentry);
    KT_EXPECT_EQ(bpf_trampoline_link_prog(ext, tr), -ENOTSUPP);
    KT_EXPECT(!tr->extension_prog);
    KT_EXPECT_EQ(bpf_trampoline_link_prog(fentry, tr), -ENOTSUPP);
    KT_EXPECT_EQ(bpf_trampoline_link_prog(fentry, tr), -EBUSY);
    KT_EXPECT_EQ(tr->progs_cnt[BPF_TRAMP_FENTRY], 0);
    KT_EXPECT(hlist_empty(&tr->progs_hlist[BPF_TRAMP_FENTRY]));
    KT_EXPECT(!tr->cur_image);
    KT_EXPECT_EQ(tr->selector, 0ull);
    bpf_trampoline_put(tr);
    KT_EXPECT(!bpf_trampoline_lookup(key));
    wait_for_images();
    KT_EXPECT_EQ(bpf_native_pages_used, pages);
    free_fake(ext);
    free_fake(fentry);
}

KTEST(bpf_trampoline, struct_ops_maps_are_refused_without_kernel_types)
{
    bpf_cmd_attr a = {};
    using namespace bpf_attr_off;
    bpf_attr_set_u32(&a, map_type, 26);
    bpf_attr_set_u32(&a, key_size, 4);
    bpf_attr_set_u32(&a, value_size, 24);
    bpf_attr_set_u32(&a, max_entries, 1);
    bpf_attr_set_u32(&a, btf_kernel_value_type_id, 7);
    int of = 0;
    KT_EXPECT_EQ(PTR_ERR(bpf_map_new(&a, &of)), -ENOTSUPP);
    bpf_attr_set_u32(&a, max_entries, 2);
    KT_EXPECT_EQ(PTR_ERR(bpf_map_new(&a, &of)), -EINVAL);
}
