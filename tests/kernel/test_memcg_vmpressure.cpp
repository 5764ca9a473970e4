// Reclaim pressure levels on the running machine: the level of a window,
// the registration text, and which listeners of a group and its parent an
// evaluation signals.
#include <morvu/ktest.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/eventfd.h>
#include <morvu/memcontrol.h>
#include <morvu/vmpressure.h>
#include <morvu/workqueue.h>

namespace {

// A counter nobody reads but the test.
struct counter {
    counter()
    {
        refcount_set(&ctx.refs, 1);
        init_waitqueue_head(&ctx.wqh);
    }
    eventfd_ctx ctx{};
};

mem_cgroup *new_group(ktest_ctx *kt, mem_cgroup *parent)
{
    mem_cgroup *g = memcg_css_alloc(parent);
    KT_EXPECT(!IS_ERR(g));
    if (IS_ERR(g))
        return nullptr;
    KT_EXPECT_EQ(memcg_css_online(g), 0);
    return g;
}

void drop_group(mem_cgroup *g)
{
    memcg_stock_drain();
    memcg_css_offline(g);
    memcg_css_free(g);
}

} // namespace

KTEST(memcg_vmpressure, windows_give_levels_and_texts_name_level_and_mode)
{
    KT_EXPECT_EQ(vmpressure_calc(512, 0), 100ul);
    KT_EXPECT_EQ(vmpressure_level_of(vmpressure_calc(512, 0)), VMPRESSURE_CRITICAL);
    KT_EXPECT_EQ(vmpressure_calc(512, 205), 59ul);
    KT_EXPECT_EQ(vmpressure_level_of(59), VMPRESSURE_LOW);
    KT_EXPECT_EQ(vmpressure_calc(512, 204), 60ul);
    KT_EXPECT_EQ(vmpressure_level_of(60), VMPRESSURE_MEDIUM);
    KT_EXPECT_EQ(vmpressure_calc(512, 600), 0ul);

    static const struct {
        const char *text;
        int err;
        vmpressure_level level;
        vmpressure_mode mode;
    } texts[] = {
        {"low", 0, VMPRESSURE_LOW, VMPRESSURE_DEFAULT},
        {"critical,hierarchy", 0, VMPRESSURE_CRITICAL, VMPRESSURE_HIERARCHY},
        {"medium,local", 0, VMPRESSURE_MEDIUM, VMPRESSURE_LOCAL},
        {"medium,default", 0, VMPRESSURE_MEDIUM, VMPRESSURE_DEFAULT},
        {"medium,other", -EINVAL, VMPRESSURE_LOW, VMPRESSURE_DEFAULT},
        {"high", -EINVAL, VMPRESSURE_LOW, VMPRESSURE_DEFAULT},
        {"", -EINVAL, VMPRESSURE_LOW, VMPRESSURE_DEFAULT},
        // The 18 characters above fit the 19 read; a trailing comma spoils the mode.
        {"critical,hierarchy,", -EINVAL, VMPRESSURE_LOW, VMPRESSURE_DEFAULT},
        {"critical ,hierarchy", -EINVAL, VMPRESSURE_LOW, VMPRESSURE_DEFAULT},
    };
    for (const auto &t : texts) {
        vmpressure_level level = VMPRESSURE_LOW;
        vmpressure_mode mode = VMPRESSURE_DEFAULT;
        const int err = vmpressure_args_parse(t.text, &level, &mode);
        KT_EXPECT_EQ(err, t.err);
        if (!err && !t.err) {
            KT_EXPECT_EQ(level, t.level);
            KT_EXPECT_EQ(mode, t.mode);
        }
    }
}

KTEST(memcg_vmpressure, an_evaluation_signals_the_group_then_only_passing_ancestors)
{
    mem_cgroup *p = new_group(kt, &root_memcg);
    mem_cgroup *c = p ? new_group(kt, p) : nullptr;
    if (!c) {
        if (p)
            drop_group(p);
        return;
    }
    counter child_medium, parent_medium, parent_hierarchy, parent_local;
    KT_EXPECT_EQ(vmpressure_register(c, &child_medium.ctx, "medium"), 0);
    KT_EXPECT_EQ(vmpressure_register(p, &parent_medium.ctx, "medium"), 0);
    KT_EXPECT_EQ(vmpressure_register(p, &parent_hierarchy.ctx, "medium,hierarchy"), 0);
    KT_EXPECT_EQ(vmpressure_register(p, &parent_local.ctx, "low,local"), 0);
    KT_EXPECT_EQ(vmpressure_register(p, &parent_local.ctx, "medium,x"), -EINVAL);

    // A critical window in the child: its listener, then only the
    // parent's pass-through one.
    vmpressure_note(GFP_KERNEL, c, true, 512, 0);
    (void)flush_work(&c->vmpressure.work);
    KT_EXPECT_EQ(child_medium.ctx.count, 1ull);
    KT_EXPECT_EQ(parent_medium.ctx.count, 0ull);
    KT_EXPECT_EQ(parent_hierarchy.ctx.count, 1ull);
    KT_EXPECT_EQ(parent_local.ctx.count, 0ull);

    // A low window in the parent reaches its local low listener only.
    vmpressure_note(GFP_KERNEL, p, true, 512, 205);
    (void)flush_work(&p->vmpressure.work);
    KT_EXPECT_EQ(parent_local.ctx.count, 1ull);
    KT_EXPECT_EQ(parent_medium.ctx.count, 0ull);
    KT_EXPECT_EQ(parent_hierarchy.ctx.count, 1ull);

    // Reclaim that may not do I/O, file-system calls or movable or high
    // pages does not count, nor does a window not yet full.
    vmpressure_note(GFP_NOWAIT, c, true, 4096, 0);
    KT_EXPECT_EQ(c->vmpressure.tree_scanned, 0ul);
    vmpressure_note(GFP_KERNEL, c, true, 100, 0);
    KT_EXPECT_EQ(c->vmpressure.tree_scanned, 100ul);
    // A priority of 3 or less fills it as critical; 4 adds nothing.
    vmpressure_note_prio(GFP_KERNEL, c, 4);
    KT_EXPECT_EQ(c->vmpressure.tree_scanned, 100ul);
    vmpressure_note_prio(GFP_KERNEL, c, 3);
    (void)flush_work(&c->vmpressure.work);
    KT_EXPECT_EQ(c->vmpressure.tree_scanned, 0ul);
    KT_EXPECT_EQ(child_medium.ctx.count, 2ull);

    // Pressure in the group alone marks its sockets, and its children's.
    KT_EXPECT(!memcg_under_socket_pressure(c));
    vmpressure_note(GFP_KERNEL, p, false, 512, 0);
    KT_EXPECT(memcg_under_socket_pressure(p));
    KT_EXPECT(memcg_under_socket_pressure(c));

    vmpressure_unregister(c, &child_medium.ctx);
    KT_EXPECT(list_empty(&c->vmpressure.events));
    vmpressure_unregister(p, &parent_medium.ctx);
    vmpressure_unregister(p, &parent_hierarchy.ctx);
    vmpressure_unregister(p, &parent_local.ctx);
    KT_EXPECT(list_empty(&p->vmpressure.events));
    drop_group(c);
    drop_group(p);
}
