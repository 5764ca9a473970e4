// Container model tests in the kernel itself: the same checks as on the
// host at a smaller size, against tiny fixed-size reference models.
#include <morvu/ktest.h>
#include <morvu/rbtree_augmented.h>
#include <morvu/timerqueue.h>
#include <morvu/ratelimit.h>
#include <morvu/xarray.h>
#include <morvu/radix-tree.h>
#include <morvu/idr.h>
#include <morvu/rhashtable.h>
#include <morvu/sbitmap.h>
#include <morvu/assoc_array.h>
#include <morvu/generic-radix-tree.h>
#include "ktest_rcu.h"
#include <morvu/slab.h>

namespace {

u32 rng_state;
void rng_seed(u32 s) { rng_state = s ? s : 1; }
u32 rng()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

void ensure_node_cache()
{
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
}

void *vptr(u32 v) { return reinterpret_cast<void *>((unsigned long)v << 2); }

// ---- red-black tree ----
struct kitem {
    rb_node node;
    int key;
};
kitem rb_pool[128];
bool rb_present[256];

bool kitem_less(const rb_node *a, const rb_node *b)
{
    return rb_entry(a, kitem, node)->key < rb_entry(b, kitem, node)->key;
}

int black_height(const rb_node *n, bool *ok)
{
    if (!n)
        return 1;
    if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right))))
        *ok = false;
    int l = black_height(n->rb_left, ok), r = black_height(n->rb_right, ok);
    if (l != r)
        *ok = false;
    return l + (rb_is_black(n) ? 1 : 0);
}

} // namespace

KTEST(containers, rbtree_model)
{
    rng_seed(7);
    rb_root root = RB_ROOT;
    for (auto &p : rb_present)
        p = false;
    for (auto &it : rb_pool)
        RB_CLEAR_NODE(&it.node);
    for (int step = 0; step < 1500; step++) {
        kitem *it = &rb_pool[rng() % 128];
        if (RB_EMPTY_NODE(&it->node)) {
            int key = (int)(rng() % 256);
            if (rb_present[key])
                continue;
            it->key = key;
            rb_add(&it->node, &root, kitem_less);
            rb_present[key] = true;
        } else {
            rb_erase(&it->node, &root);
            RB_CLEAR_NODE(&it->node);
            rb_present[it->key] = false;
        }
        if (step % 50)
            continue;
        bool ok = true;
        black_height(root.rb_node, &ok);
        KT_EXPECT(ok);
        KT_EXPECT(!root.rb_node || rb_is_black(root.rb_node));
        int k = 0;
        for (rb_node *n = rb_first(&root); n; n = rb_next(n)) {
            int key = rb_entry(n, kitem, node)->key;
            while (k < key) {
                KT_EXPECT(!rb_present[k]);
                k++;
            }
            KT_EXPECT(rb_present[key]);
            k = key + 1;
        }
        for (; k < 256; k++)
            KT_EXPECT(!rb_present[k]);
    }
}

KTEST(containers, timerqueue_order)
{
    timerqueue head = TIMERQUEUE_INIT;
    timerqueue_link t[4];
    s64 when[] = { 30, -10, 30, 5 };
    for (int i = 0; i < 4; i++) {
        timerqueue_init(&t[i]);
        t[i].expires = when[i];
        timerqueue_add(&head, &t[i]);
    }
    timerqueue_link *order[] = { &t[1], &t[3], &t[0], &t[2] };
    for (auto *x : order) {
        KT_EXPECT(timerqueue_getnext(&head) == x);
        timerqueue_del(&head, x);
    }
    KT_EXPECT(timerqueue_getnext(&head) == nullptr);
}

KTEST(containers, ratelimit_burst)
{
    DEFINE_RATELIMIT_STATE(rs, 50, 3);
    ratelimit_set_flags(&rs, RATELIMIT_MSG_ON_RELEASE); // keep the console quiet
    int allowed = 0;
    for (int i = 0; i < 10; i++)
        allowed += ___ratelimit(&rs, "kt");
    KT_EXPECT_EQ(allowed, 3);
    KT_EXPECT_EQ(rs.missed, 7);
    // The tick moves jiffies: wait the interval out.
    u32 until = jiffies + 51;
    while (time_before(jiffies, until))
        barrier();
    KT_EXPECT_EQ(___ratelimit(&rs, "kt"), 1);
}

namespace {
const u32 xa_indices[] = { 0, 1, 2, 63, 64, 65, 127, 128, 4095, 4096, 70000, 0x7fffffff, 0xfffffffe, 0xffffffff };
constexpr unsigned int NXI = sizeof(xa_indices) / sizeof(xa_indices[0]);
void *xa_model[NXI];
bool xa_mark_model[NXI];
} // namespace

KTEST(containers, xarray_model)
{
    ensure_node_cache();
    rng_seed(11);
    DEFINE_XARRAY(xa);
    for (unsigned int i = 0; i < NXI; i++) {
        xa_model[i] = nullptr;
        xa_mark_model[i] = false;
    }
    for (int step = 0; step < 800; step++) {
        unsigned int i = rng() % NXI;
        u32 op = rng() % 4;
        if (op < 2) {
            void *e = (rng() & 1) ? vptr(step + 1) : xa_mk_value(step);
            KT_EXPECT(xa_store(&xa, xa_indices[i], e, GFP_KERNEL) == xa_model[i]);
            xa_model[i] = e;
        } else if (op == 2) {
            KT_EXPECT(xa_erase(&xa, xa_indices[i]) == xa_model[i]);
            xa_model[i] = nullptr;
            xa_mark_model[i] = false;
        } else {
            xa_set_mark(&xa, xa_indices[i], XA_MARK_1);
            if (xa_model[i])
                xa_mark_model[i] = true;
        }
        for (unsigned int j = 0; j < NXI; j++) {
            KT_EXPECT(xa_load(&xa, xa_indices[j]) == xa_model[j]);
            KT_EXPECT_EQ(xa_get_mark(&xa, xa_indices[j], XA_MARK_1), xa_mark_model[j]);
        }
        unsigned long index;
        void *entry;
        unsigned int j = 0;
        xa_for_each(&xa, index, entry) {
            while (j < NXI && !xa_model[j])
                j++;
            KT_EXPECT(j < NXI && index == xa_indices[j] && entry == xa_model[j]);
            j++;
        }
        while (j < NXI && !xa_model[j])
            j++;
        KT_EXPECT_EQ(j, NXI);
    }
    xa_destroy(&xa);
    KT_EXPECT(xa_empty(&xa));
    ktest::rcu_flush();
}

KTEST(containers, xarray_alloc_cyclic_wraps)
{
    ensure_node_cache();
    DEFINE_XARRAY_ALLOC(xa);
    u32 id = 0, next = 0xffffffffu;
    KT_EXPECT_EQ(xa_alloc(&xa, &id, vptr(1), xa_limit_32b, GFP_KERNEL), 0);
    KT_EXPECT_EQ(id, 0u);
    KT_EXPECT_EQ(xa_alloc_cyclic(&xa, &id, vptr(2), xa_limit_32b, &next, GFP_KERNEL), 0);
    KT_EXPECT_EQ(id, 0xffffffffu);
    KT_EXPECT_EQ(xa_alloc_cyclic(&xa, &id, vptr(3), xa_limit_32b, &next, GFP_KERNEL), 1);
    KT_EXPECT_EQ(id, 1u);
    KT_EXPECT_EQ(xa_alloc(&xa, &id, vptr(4), XA_LIMIT(0, 1), GFP_KERNEL), -EBUSY);
    xa_destroy(&xa);
    ktest::rcu_flush();
}

KTEST(containers, radix_tree_preload_and_tags)
{
    ensure_node_cache();
    RADIX_TREE(root, GFP_ATOMIC);
    KT_EXPECT_EQ(radix_tree_preload(GFP_KERNEL), 0);
    KT_EXPECT_EQ(radix_tree_insert(&root, 0, vptr(1)), 0);
    KT_EXPECT_EQ(radix_tree_insert(&root, 64, vptr(2)), 0);
    KT_EXPECT_EQ(radix_tree_insert(&root, 64, vptr(3)), -EEXIST);
    radix_tree_preload_end();
    radix_tree_tag_set(&root, 64, 2);
    KT_EXPECT_EQ(radix_tree_tag_get(&root, 64, 2), 1);
    KT_EXPECT_EQ(radix_tree_tag_get(&root, 0, 2), 0);
    void *res[4];
    KT_EXPECT_EQ(radix_tree_gang_lookup(&root, res, 0, 4), 2u);
    KT_EXPECT_EQ(radix_tree_gang_lookup_tag(&root, res, 0, 4, 2), 1u);
    KT_EXPECT(res[0] == vptr(2));
    KT_EXPECT(radix_tree_delete(&root, 64) == vptr(2));
    KT_EXPECT(radix_tree_delete(&root, 0) == vptr(1));
    KT_EXPECT(radix_tree_empty(&root));
    ktest::rcu_flush();
}

KTEST(containers, idr_and_ida)
{
    ensure_node_cache();
    DEFINE_IDR(map);
    for (int i = 0; i < 70; i++)
        KT_EXPECT_EQ(idr_alloc(&map, vptr(i + 1), 0, 0, GFP_KERNEL), i);
    KT_EXPECT(idr_remove(&map, 10) == vptr(11));
    KT_EXPECT_EQ(idr_alloc(&map, vptr(99), 0, 0, GFP_KERNEL), 10);
    KT_EXPECT(idr_find(&map, 69) == vptr(70));
    KT_EXPECT(IS_ERR(idr_replace(&map, vptr(5), 500)));
    idr_destroy(&map);

    DEFINE_IDA(ida);
    for (int i = 0; i < 40; i++)
        KT_EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
    ida_free(&ida, 3);
    KT_EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 3);
    KT_EXPECT_EQ(ida_alloc_range(&ida, 5000, 5000, GFP_KERNEL), 5000);
    KT_EXPECT_EQ(ida_alloc_range(&ida, 5000, 5000, GFP_KERNEL), -ENOSPC);
    ida_destroy(&ida);
    KT_EXPECT(ida_is_empty(&ida));
    ktest::rcu_flush();
}

namespace {
struct hobj {
    u32 key;
    rhash_link node;
};
hobj hpool[200];
bool hin[200];
} // namespace

KTEST(containers, rhashtable_model_across_resize)
{
    rng_seed(3);
    rhashtable ht;
    rhashtable_config p{};
    p.key_len = sizeof(u32);
    p.key_offset = offsetof(hobj, key);
    p.head_offset = offsetof(hobj, node);
    p.automatic_shrinking = true;
    KT_EXPECT_EQ(rhashtable_init(&ht, &p), 0);
    for (u32 i = 0; i < 200; i++) {
        hpool[i].key = i * 2654435761u;
        hin[i] = false;
    }
    u32 max_size = 0;
    for (int step = 0; step < 2000; step++) {
        u32 i = rng() % 200;
        bool grow = step < 1000;
        if (!hin[i] && (rng() % 4) < (grow ? 3u : 1u)) {
            KT_EXPECT_EQ(rhashtable_insert_fast(&ht, &hpool[i].node), 0);
            hin[i] = true;
        } else if (hin[i]) {
            KT_EXPECT_EQ(rhashtable_remove_fast(&ht, &hpool[i].node), 0);
            hin[i] = false;
        }
        if (step % 40 == 0) {
            workqueue_standin_run();
            ktest::rcu_flush();
        }
        if (ht.tbl->size > max_size)
            max_size = ht.tbl->size;
        u32 j = rng() % 200;
        void *found = rhashtable_lookup_fast(&ht, &hpool[j].key);
        KT_EXPECT(found == (hin[j] ? &hpool[j] : nullptr));
    }
    workqueue_standin_run();
    ktest::rcu_flush();
    KT_EXPECT(max_size >= 256u);
    KT_EXPECT(ht.tbl->size < max_size);
    rhashtable_destroy(&ht);
    ktest::rcu_flush();
}

KTEST(containers, sbitmap_tags_unique)
{
    rng_seed(5);
    sbitmap_queue q;
    KT_EXPECT_EQ(sbitmap_queue_init_node(&q, 40, -1, false, GFP_KERNEL, 0), 0);
    bool used[40] = {};
    unsigned int n_used = 0;
    for (int step = 0; step < 1000; step++) {
        if (rng() % 3) {
            int t = __sbitmap_queue_get(&q);
            if (t < 0) {
                KT_EXPECT_EQ(n_used, 40u);
                continue;
            }
            KT_EXPECT(t < 40 && !used[t]);
            used[t] = true;
            n_used++;
        } else {
            unsigned int t = rng() % 40;
            if (used[t]) {
                sbitmap_queue_clear(&q, t, 0);
                used[t] = false;
                n_used--;
            }
        }
    }
    sbitmap_queue_free(&q);
}

namespace {
struct kaobj {
    u32 key;
};
kaobj apool[120];
u32 kchunk(u32 key, int level) { return level < 32 ? key : 0; }
constexpr assoc_array_ops kops = {
    .get_key_chunk = [](const void *k, int level) { return kchunk(*static_cast<const u32 *>(k), level); },
    .get_object_key_chunk = [](const void *o, int level) { return kchunk(static_cast<const kaobj *>(o)->key, level); },
    .compare_object = [](const void *o, const void *k) { return static_cast<const kaobj *>(o)->key == *static_cast<const u32 *>(k); },
    .diff_objects = [](const void *o, const void *k) {
        u32 x = static_cast<const kaobj *>(o)->key ^ *static_cast<const u32 *>(k);
        return x ? __builtin_ctz(x) : -1;
    },
    .free_object = [](void *) {},
};
} // namespace

KTEST(containers, assoc_array_model)
{
    assoc_array a;
    assoc_array_init(&a);
    for (u32 i = 0; i < 120; i++) {
        // Clustered keys force splits and shortcuts.
        apool[i].key = (i % 3 == 0) ? i : 0x5a5a0000u | (i << 4);
        assoc_array_edit *e = assoc_array_insert_prepare(&a, &kops, &apool[i].key, &apool[i]);
        KT_EXPECT(!IS_ERR_OR_NULL(e));
        if (!IS_ERR_OR_NULL(e))
            assoc_array_commit_edit(e);
    }
    KT_EXPECT_EQ(a.nr_leaves_on_tree, 120u);
    for (u32 i = 0; i < 120; i++)
        KT_EXPECT(assoc_array_lookup(&a, &kops, &apool[i].key) == &apool[i]);
    for (u32 i = 0; i < 120; i += 2) {
        assoc_array_edit *e = assoc_array_remove_prepare(&a, &kops, &apool[i].key);
        KT_EXPECT(!IS_ERR_OR_NULL(e));
        if (!IS_ERR_OR_NULL(e))
            assoc_array_commit_edit(e);
    }
    for (u32 i = 0; i < 120; i++)
        KT_EXPECT((assoc_array_lookup(&a, &kops, &apool[i].key) != nullptr) == (i % 2 == 1));
    KT_EXPECT_EQ(a.nr_leaves_on_tree, 60u);
    ktest::rcu_flush();
    assoc_array_dispose(&a, &kops);
}

KTEST(containers, genradix_pages)
{
    genradix<u32> g;
    g.init();
    KT_EXPECT(g.ptr(5) == nullptr);
    u32 *p = g.ptr_alloc(5, GFP_KERNEL);
    KT_EXPECT(p != nullptr);
    if (p) {
        KT_EXPECT_EQ(*p, 0u);
        *p = 77;
    }
    u32 *q = g.ptr_alloc(5000, GFP_KERNEL); // second page: depth 1
    KT_EXPECT(q != nullptr);
    KT_EXPECT_EQ(reinterpret_cast<unsigned long>(g.tree.root) & 3, 1u);
    KT_EXPECT(g.ptr(5) == p);
    KT_EXPECT(p && *g.ptr(5) == 77);
    g.free();
    KT_EXPECT(g.tree.root == nullptr);
}
