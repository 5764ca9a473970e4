// Cgroup attach points on a hand-built default-hierarchy tree: the attach
// and detach rules of the three modes, effective arrays against a
// reference model, query copying and cgroup storage elements.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>
#include "bpf_asm.h"
#include "../cgroup/cgroup_fixture.h"
#include <morvu/bpf_prog.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_maps.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/cred.h>

using namespace bpf_asm;

namespace {

// Attaches and detaches bare program records on a small cgroup tree and compares error codes,
// effective arrays, modes and reference counts with fixed tables and with a reference model. The
// fixture builds root, then a below it, then b and c below a. Its attach and detach take the tree
// mutex, and eff turns an effective array into a string of program ids. clear_all empties the tree
// and checks that nothing is still held. The storage tests call the map operations directly.
constexpr u32 T = 1; // egress
constexpr u32 NONE = 0, OVR = BPF_F_ALLOW_OVERRIDE, MULTI = BPF_F_ALLOW_MULTI;

class cgroup_bpf : public CgroupTree {
protected:
    pa_memory mem;
    bpf_prog *progs[80] = {};
    cgroup *a = nullptr, *b = nullptr, *c = nullptr;

    void SetUp() override
    {
        percpu_reset();
        mem.setup(32, [] { percpu_setup_areas(); });
        CgroupTree::SetUp();
        // The root comes first and grow works downwards, because a cgroup builds its arrays from
        // ancestors that must already have theirs.
        ASSERT_EQ(cgroup_bpf_inherit_parent(root()), 0);
        a = grow(root());
        b = grow(a);
        c = grow(a);
        for (u32 i = 0; i < 80; i++) {
            // Bare records: only the type, the id and the count are read.
            auto *p = static_cast<bpf_prog *>(calloc(1, sizeof(bpf_prog) + sizeof(bpf_insn)));
            p->aux = static_cast<bpf_prog_auxrec *>(calloc(1, sizeof(bpf_prog_auxrec)));
            p->prog_type = 8;
            p->aux->prog_id = i + 1;
            // This one reference belongs to the fixture. It keeps the count above zero through
            // attach and detach, so the record is left for free in TearDown.
            atomic64_set(&p->aux->refcnt, 1);
            progs[i] = p;
        }
    }
    // Detaches everything: every reference the attachments took is back.
    void clear_all()
    {
        cgroup *all[] = {b, c, a, root()};
        for (cgroup *cg : all)
            for (u32 t = 0; t < CGROUP_BPF_ATTACH_TYPES; t++) {
                mutex_lock(&cgroup_tree_mutex);
                // Naming the first entry's own program works in single and multi mode alike. Each
                // success removes one entry and a failure breaks out, so the loop ends.
                while (!list_empty(&cg->bpf.progs[t]))
                    if (cgroup_bpf_detach_locked(cg, list_first_entry(&cg->bpf.progs[t], cgroup_bpf_entry, node)->prog,
                                                 nullptr, t))
                        break;
                mutex_unlock(&cgroup_tree_mutex);
            }
        seam_rcu_quiescent();
        for (bpf_prog *p : progs)
            EXPECT_EQ(atomic64_read(&p->aux->refcnt), 1) << "reference of prog " << p->aux->prog_id;
        EXPECT_EQ(atomic_read(&cgroup_bpf_enabled_key), 0);
        EXPECT_EQ(all_arrays(), "|||");
    }
    void TearDown() override
    {
        // Entries still point at the records, so everything is detached before they are freed.
        clear_all();
        for (bpf_prog *p : progs) {
            free(p->aux);
            free(p);
        }
        CgroupTree::TearDown();
    }

    cgroup *grow(cgroup *parent)
    {
        cgroup *cg = child(parent);
        EXPECT_EQ(cgroup_bpf_inherit_parent(cg), 0);
        return cg;
    }

    // Program n (1-based) attached as the caller's reference would be.
    int attach(cgroup *cg, int n, u32 flags, int replace = 0, u32 type = T)
    {
        bpf_prog *p = progs[n - 1];
        // A successful attach keeps this reference until the entry goes; a refused one leaves it
        // with the caller, which is why the error path puts it back.
        bpf_prog_inc(p);
        mutex_lock(&cgroup_tree_mutex);
        const int r = cgroup_bpf_attach_locked(cg, p, replace ? progs[replace - 1] : nullptr, nullptr, type, flags);
        mutex_unlock(&cgroup_tree_mutex);
        if (r)
            bpf_prog_put(p);
        return r;
    }
    int detach(cgroup *cg, int n, u32 type = T)
    {
        mutex_lock(&cgroup_tree_mutex);
        const int r = cgroup_bpf_detach_locked(cg, n ? progs[n - 1] : nullptr, nullptr, type);
        mutex_unlock(&cgroup_tree_mutex);
        return r;
    }
    static std::string eff(cgroup *cg, u32 type = T)
    {
        std::string s;
        // The loop needs no count: an item with a null prog ends the array.
        for (const bpf_prog_array_item *it = cg->bpf.effective[type]->items; it->prog; it++)
            s += (s.empty() ? "" : ",") + std::to_string(it->prog->aux->prog_id);
        return s;
    }
    std::string all_arrays() { return eff(root()) + "|" + eff(a) + "|" + eff(b) + "|" + eff(c); }
};

// Each step: where, which program (negative: detach), flags, and the
// expected result and effective arrays of root|a|b|c afterwards.
struct step {
    int where; // 0 root, 1 a, 2 b
    int prog;
    u32 flags;
    // For prog 0, a detach that names no program, a value of 0 here means that the call was
    // refused with -EINVAL.
    int ret;
    const char *arrays;
};

TEST_F(cgroup_bpf, attach_detach_sequences_give_the_effective_arrays)
{
    // State carries over from step to step. In the fifth sequence b collects its own 3 and then 2
    // from a, which is multi; root is not multi and something is already collected, so 1 is left
    // out. Once 2 is gone, a and c have nothing nearer and fall back to 1.
    const std::vector<std::vector<step>> cases = {
        // A single program without override forbids attaching below.
        {{0, 1, NONE, 0, "1|1|1|1"}, {1, 2, NONE, -EPERM, "1|1|1|1"}, {1, 2, OVR, -EPERM, "1|1|1|1"}},
        // Same flags: replaced in place; other flags: refused.
        {{1, 1, NONE, 0, "|1|1|1"}, {1, 2, NONE, 0, "|2|2|2"}, {1, 3, OVR, -EPERM, "|2|2|2"}},
        // Override: the nearest program runs instead of the ancestor's.
        {{0, 1, OVR, 0, "1|1|1|1"}, {2, 2, NONE, 0, "1|1|2|1"}, {1, 3, OVR, 0, "1|3|2|3"},
         {1, -3, 0, 0, "1|1|2|1"}, {2, -2, 0, 0, "1|1|1|1"}},
        // Multi: both run, the child's first; an ancestor without multi is
        // reached only when nothing nearer was collected.
        {{0, 1, MULTI, 0, "1|1|1|1"}, {1, 2, MULTI, 0, "1|2,1|2,1|2,1"}, {2, 3, MULTI, 0, "1|2,1|3,2,1|2,1"},
         {1, 4, MULTI, 0, "1|2,4,1|3,2,4,1|2,4,1"}, {1, -2, 0, 0, "1|4,1|3,4,1|4,1"}},
        {{0, 1, OVR, 0, "1|1|1|1"}, {1, 2, MULTI, 0, "1|2|2|2"}, {2, 3, MULTI, 0, "1|2|3,2|2"},
         {1, -2, 0, 0, "1|1|3|1"}},
        // The same program twice in multi mode; override with multi.
        {{1, 1, MULTI, 0, "|1|1|1"}, {1, 1, MULTI, -EINVAL, "|1|1|1"}, {1, 2, OVR | MULTI, -EINVAL, "|1|1|1"}},
        // Emptying a list resets its mode.
        {{1, 1, MULTI, 0, "|1|1|1"}, {1, -1, 0, 0, "|||"}, {1, 2, NONE, 0, "|2|2|2"}},
        // Detach in single mode takes the first entry whatever is named;
        // in multi mode the named one, or nothing.
        {{2, 1, NONE, 0, "||1|"}, {2, -5, 0, 0, "|||"}, {2, -5, 0, -ENOENT, "|||"},
         {2, 2, MULTI, 0, "||2|"}, {2, -6, 0, -ENOENT, "||2|"}, {2, 0, 0, 0, "||2|"}},
    };
    int n = 0;
    for (const auto &seq : cases) {
        SCOPED_TRACE("case " + std::to_string(n++));
        cgroup *at[] = {root(), a, b};
        for (const step &s : seq) {
            int r;
            if (s.prog > 0)
                r = attach(at[s.where], s.prog, s.flags);
            else if (s.prog < 0)
                r = detach(at[s.where], -s.prog);
            else
                r = detach(at[s.where], 0) == -EINVAL ? 0 : -1; // multi without a program named
            EXPECT_EQ(r, s.ret) << "step with prog " << s.prog;
            EXPECT_EQ(all_arrays(), s.arrays) << "step with prog " << s.prog;
        }
        clear_all();
    }
}

TEST_F(cgroup_bpf, replace_flag_rules)
{
    EXPECT_EQ(attach(a, 1, MULTI), 0);
    EXPECT_EQ(attach(a, 2, MULTI), 0);
    // 3 takes over the position of 1, so the order is 3,2 and not 2,3.
    EXPECT_EQ(attach(a, 3, MULTI | BPF_F_REPLACE, 1), 0);
    EXPECT_EQ(eff(b), "3,2");
    EXPECT_EQ(attach(a, 4, MULTI | BPF_F_REPLACE, 9), -ENOENT);
    // REPLACE needs multi mode, and the next call shows the reverse: a program to replace needs
    // the flag.
    EXPECT_EQ(attach(a, 4, NONE | BPF_F_REPLACE, 2), -EINVAL);
    EXPECT_EQ(attach(a, 4, MULTI, 2), -EINVAL);
    // Replacing a program with itself is allowed.
    EXPECT_EQ(attach(a, 2, MULTI | BPF_F_REPLACE, 2), 0);
    EXPECT_EQ(eff(b), "3,2");
}

TEST_F(cgroup_bpf, sixty_fifth_program_is_too_many)
{
    for (int i = 1; i <= 64; i++)
        ASSERT_EQ(attach(b, i, MULTI), 0);
    EXPECT_EQ(attach(b, 65, MULTI), -E2BIG);
    EXPECT_EQ(atomic_read(&cgroup_bpf_enabled_key), 64);
}

// The reference: per cgroup a mode and a list, the rules applied to them.
struct model {
    u32 flags[4] = {};
    std::vector<int> list[4];
    // -1 ends the upward walks; b and c both hang below a.
    int parent[4] = {-1, 0, 1, 1};

    // Repeats the attach rules on plain vectors. The order of the checks matters, as it decides
    // which error is returned when several apply; a refusal leaves the model unchanged.
    int attach(int cg, int p, u32 f)
    {
        if ((f & OVR) && (f & MULTI))
            return -EINVAL;
        // The nearest ancestor that is multi or has a program decides. Multi permits, a single
        // program permits only with override, and an empty cgroup is passed over.
        for (int q = parent[cg]; q >= 0; q = parent[q]) {
            if (flags[q] & MULTI)
                break;
            if (list[q].size() == 1) {
                if (!(flags[q] & OVR))
                    return -EPERM;
                break;
            }
        }
        if (!list[cg].empty() && flags[cg] != f)
            return -EPERM;
        if (list[cg].size() >= 64)
            return -E2BIG;
        if (f & MULTI) {
            for (int x : list[cg])
                if (x == p)
                    return -EINVAL;
            list[cg].push_back(p);
        } else if (list[cg].empty()) {
            list[cg].push_back(p);
        } else {
            list[cg][0] = p;
        }
        flags[cg] = f;
        return 0;
    }
    int detach(int cg, int p)
    {
        if (list[cg].empty())
            return -ENOENT;
        if (!(flags[cg] & MULTI)) {
            list[cg].erase(list[cg].begin());
        } else {
            auto it = std::find(list[cg].begin(), list[cg].end(), p);
            if (it == list[cg].end())
                return -ENOENT;
            list[cg].erase(it);
        }
        // Otherwise an emptied multi cgroup would still stop the walk in attach and hide a
        // stricter ancestor.
        if (list[cg].empty())
            flags[cg] = 0;
        return 0;
    }
    std::string eff(int cg)
    {
        std::vector<int> out;
        // The nearest cgroup with programs contributes whatever its mode; those above it are added
        // only if multi. With 1 on root and 2 on a, both multi, c gives 2,1.
        for (int q = cg; q >= 0; q = parent[q])
            if (out.empty() || (flags[q] & MULTI))
                out.insert(out.end(), list[q].begin(), list[q].end());
        std::string s;
        for (int x : out)
            s += (s.empty() ? "" : ",") + std::to_string(x);
        return s;
    }
};

TEST_F(cgroup_bpf, random_sequences_match_the_reference)
{
    // A fixed seed gives the same sequences on each run with the same C library.
    srand(115);
    cgroup *cgs[] = {root(), a, b, c};
    const u32 modes[] = {NONE, OVR, MULTI};
    for (int round = 0; round < 20; round++) {
        model m;
        for (int i = 0; i < 60; i++) {
            const int cg = rand() % 4, p = 1 + rand() % 6;
            int got, want;
            if (rand() % 3) {
                const u32 f = modes[rand() % 3];
                want = m.attach(cg, p, f);
                got = attach(cgs[cg], p, f);
            } else {
                want = m.detach(cg, p);
                got = detach(cgs[cg], p);
            }
            // Fatal, because after one difference the model and the tree no longer hold the same
            // state.
            ASSERT_EQ(got, want) << "round " << round << " step " << i;
            for (int k = 0; k < 4; k++) {
                ASSERT_EQ(eff(cgs[k]), m.eff(k)) << "round " << round << " step " << i << " cgroup " << k;
                ASSERT_EQ(cgs[k]->bpf.flags[T], m.flags[k]);
            }
        }
        clear_all();
    }
}

TEST_F(cgroup_bpf, query_copies_flags_count_and_ids)
{
    ASSERT_EQ(attach(a, 1, MULTI), 0);
    ASSERT_EQ(attach(b, 2, MULTI), 0);
    ASSERT_EQ(attach(b, 3, MULTI), 0);
    u32 ids[4] = {};
    // Fills the request by offset: attach type at 4, query flags at 8, the id buffer at 16 and its
    // room in entries at 24. In the reply the mode is at 12 and the program count at 24. Clearing
    // ids keeps stale entries from passing for copied ones.
    auto query = [&](cgroup *cg, u32 qflags, u32 room, bpf_cmd_attr *out) {
        bpf_cmd_attr in = {};
        bpf_attr_set_u32(&in, 4, T);
        bpf_attr_set_u32(&in, 8, qflags);
        bpf_attr_set_u64(&in, 16, (u64)(uintptr_t)ids);
        bpf_attr_set_u32(&in, 24, room);
        memset(ids, 0, sizeof(ids));
        *out = in;
        mutex_lock(&cgroup_tree_mutex);
        const int r = cgroup_bpf_query_locked(cg, &in, out);
        mutex_unlock(&cgroup_tree_mutex);
        return r;
    };
    bpf_cmd_attr out;
    // Zero room asks only for mode and count, and no id is written.
    EXPECT_EQ(query(b, 0, 0, &out), 0);
    EXPECT_EQ(bpf_attr_u32(&out, 12), MULTI);
    EXPECT_EQ(bpf_attr_u32(&out, 24), 2u);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(query(b, 0, 4, &out), 0);
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(ids[1], 3u);
    // With room for one of two ids, the first is still copied and the error tells that more exist.
    EXPECT_EQ(query(b, 0, 1, &out), -ENOSPC);
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(ids[1], 0u);
    EXPECT_EQ(query(b, BPF_F_QUERY_EFFECTIVE, 4, &out), 0);
    EXPECT_EQ(bpf_attr_u32(&out, 24), 3u);
    EXPECT_EQ(ids[2], 1u);
    EXPECT_EQ(query(b, BPF_F_QUERY_EFFECTIVE, 2, &out), -ENOSPC);
    EXPECT_EQ(ids[1], 3u);
    EXPECT_EQ(ids[2], 0u);
    EXPECT_EQ(query(c, 0, 4, &out), 0);
    EXPECT_EQ(bpf_attr_u32(&out, 12), 0u);
    EXPECT_EQ(bpf_attr_u32(&out, 24), 0u);
}

TEST_F(cgroup_bpf, new_cgroup_inherits_the_arrays)
{
    ASSERT_EQ(attach(root(), 1, MULTI), 0);
    ASSERT_EQ(attach(a, 2, OVR), 0);
    // d is created after the attaches, so its array must come from inheritance alone: 2 from a,
    // then 1 from the multi root.
    cgroup *d = grow(b);
    EXPECT_EQ(eff(d), "2,1");
    // d is two levels down, so a cgroup holds a reference on its ancestors and not just on its
    // parent.
    EXPECT_EQ(atomic_read(&a->bpf.refcnt), 4); // its own, b, c and d
}

// Checks the attributes and then creates the map, leaving either a map or an error pointer in map.
// There is no destructor: a created map has to go through storage_map_free.
struct storage_map {
    bpf_map *map;
    explicit storage_map(u32 key_size, u32 type = 19, u32 value_size = 8, u32 max = 0)
    {
        bpf_cmd_attr at = {};
        bpf_attr_set_u32(&at, bpf_attr_off::map_type, type);
        bpf_attr_set_u32(&at, bpf_attr_off::key_size, key_size);
        bpf_attr_set_u32(&at, bpf_attr_off::value_size, value_size);
        bpf_attr_set_u32(&at, bpf_attr_off::max_entries, max);
        const int err = cgroup_storage_map_ops.map_check_attr(&at);
        map = err ? ERR_PTR<bpf_map>(err) : cgroup_storage_map_ops.map_create(&at);
        // As the create command leaves a map without type information.
        if (!IS_ERR(map))
            map->lock_offset = -EINVAL;
    }
};

// As the map's last reference does: free, then give back its charge.
void storage_map_free(bpf_map *m)
{
    bpf_map_charge charge;
    // The charge is moved out first because m must not be read after map_free.
    bpf_map_charge_transfer(&charge, &m->charge);
    cgroup_storage_map_ops.map_free(m);
    bpf_map_charge_release(&charge);
}

TEST_F(cgroup_bpf, storage_map_creation_rules)
{
    // Each of these four calls breaks one rule: a non-zero max_entries, a value above 4096 bytes,
    // a key size that is neither 8 nor 16, and an empty value.
    EXPECT_EQ(PTR_ERR(storage_map(16, 19, 8, 1).map), -EINVAL);
    EXPECT_EQ(PTR_ERR(storage_map(16, 19, 4097).map), -E2BIG);
    EXPECT_EQ(PTR_ERR(storage_map(12).map), -EINVAL);
    EXPECT_EQ(PTR_ERR(storage_map(16, 19, 0).map), -EINVAL);
    bpf_map *m = storage_map(16, 19, 4096).map;
    ASSERT_FALSE(IS_ERR(m));
    storage_map_free(m);
}

TEST_F(cgroup_bpf, storage_elements_per_key_kind)
{
    // An 8-byte key is the cgroup id alone, so both attach types share an element; a 16-byte key
    // adds the attach type, so each gets its own.
    for (u32 ks : {8u, 16u}) {
        SCOPED_TRACE(ks);
        bpf_map *m = storage_map(ks).map;
        ASSERT_FALSE(IS_ERR(m));
        // Lives in the loop body, so the programs' pointers to it must be cleared before the round
        // ends.
        bpf_map *bound[1] = {m};
        bpf_prog *p1 = progs[0], *p2 = progs[1];
        p1->aux->bound_maps = p2->aux->bound_maps = bound;
        p1->aux->bound_map_cnt = p2->aux->bound_map_cnt = 1;
        ASSERT_EQ(attach(a, 1, NONE, 0, 0), 0); // ingress
        ASSERT_EQ(attach(a, 2, NONE, 0, 1), 0); // egress
        // Count the elements by walking the keys.
        u8 key[16], next[16];
        int n = 0;
        const void *k = nullptr;
        // A null key asks for the first element. next is copied to key so that the search does not
        // read the buffer it writes.
        while (cgroup_storage_map_ops.map_next_key(m, k, next) == 0) {
            n++;
            memcpy(key, next, sizeof(key));
            k = key;
        }
        EXPECT_EQ(n, ks == 8 ? 1 : 2);
        u64 id = cgroup_id(a);
        u8 k16[16] = {};
        // The id fills bytes 0 to 7 and the attach type 8 to 11; the rest stays zero. With 8-byte
        // keys just the id counts.
        memcpy(k16, &id, 8);
        u32 egress = 1;
        memcpy(k16 + 8, &egress, 4);
        u64 val = 0x1122334455667788ULL;
        EXPECT_EQ(cgroup_storage_map_ops.map_update(m, k16, &val, 0), 0);
        EXPECT_EQ(*static_cast<u64 *>(cgroup_storage_map_ops.map_lookup(m, k16)), val);
        // The running program reaches the same value through its item.
        void *st = a->bpf.effective[1]->items[0].cgroup_storage[0];
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(*static_cast<u64 *>(cgroup_storage_value_ptr(static_cast<cgroup_storage *>(st), 0)), val);
        u64 other = id + 1000;
        u8 missing[16] = {};
        memcpy(missing, &other, 8);
        // Elements come with attachments, so an update of an unknown key does not create one;
        // BPF_NOEXIST and delete are refused even for a known key.
        EXPECT_EQ(cgroup_storage_map_ops.map_update(m, missing, &val, 0), -ENOENT);
        EXPECT_EQ(cgroup_storage_map_ops.map_update(m, k16, &val, BPF_NOEXIST), -EINVAL);
        EXPECT_EQ(cgroup_storage_map_ops.map_delete(m, k16), -EINVAL);
        // Detached before the map is freed, so that no effective array still points at an element.
        EXPECT_EQ(detach(a, 1, 0), 0);
        EXPECT_EQ(detach(a, 2, 1), 0);
        // Elements stay with the cgroup until it goes; the map takes them.
        const int locked = atomic_read(&current_cred()->user->locked_vm);
        storage_map_free(m);
        EXPECT_TRUE(list_empty(&a->bpf.storages));
        // Both elements' pages and the record's came back.
        EXPECT_LT(atomic_read(&current_cred()->user->locked_vm), locked);
        p1->aux->bound_maps = p2->aux->bound_maps = nullptr;
        p1->aux->bound_map_cnt = p2->aux->bound_map_cnt = 0;
        seam_rcu_quiescent();
    }
}

} // namespace
