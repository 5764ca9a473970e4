// Drives an associative array with arbitrary inserts, removals and
// garbage collections, checked against std::map after every step.
#include <cstddef>
#include <cstdint>
#include <map>
#include "host_names.h"
#include "seam.h"
#undef EDEADLOCK
#include <morvu/assoc_array.h>

namespace {

// Replays the input as steps of two bytes, each naming a key and an action that is applied to both
// the array and the model. The ops table tells the array how to read keys out of obj and how to
// drop its references, while live counts objects not yet deleted. After each step the sizes and
// one lookup are compared, and at the end the whole contents are.
struct obj {
    uint64_t key;
    int refs;
};

// Must be back at zero when an input ends, because the count carries over to the next one.
long live;

// Level is a bit offset into the key: 0 gives the low 32 bits, 32 the high ones, and from 64 on
// the chunk is zero.
uint32_t chunk_of(uint64_t key, int level)
{
    int word = level / 32;
    return word == 0 ? (uint32_t)key : word == 1 ? (uint32_t)(key >> 32) : 0;
}

const assoc_array_ops ops = {
    .get_key_chunk = [](const void *k, int level) { return chunk_of(*static_cast<const uint64_t *>(k), level); },
    .get_object_key_chunk = [](const void *o, int level) { return chunk_of(static_cast<const obj *>(o)->key, level); },
    .compare_object = [](const void *o, const void *k) { return static_cast<const obj *>(o)->key == *static_cast<const uint64_t *>(k); },
    .diff_objects = [](const void *o, const void *k) {
        // Bit numbers must follow the order of chunk_of: 0x123 and 0x1000000123 first differ at
        // bit 36, which is bit 4 of the chunk at level 32.
        uint64_t x = static_cast<const obj *>(o)->key ^ *static_cast<const uint64_t *>(k);
        return x ? __builtin_ctzll(x) : -1;
    },
    .free_object = [](void *o) {
        auto *a = static_cast<obj *>(o);
        if (--a->refs == 0) {
            live--;
            delete a;
        }
    },
};

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

int count(const void *, void *data)
{
    ++*static_cast<size_t *>(data);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    assoc_array a;
    assoc_array_init(&a);
    std::map<uint64_t, obj *> model;
    size_t pos = 0;
    auto byte = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };

    for (unsigned int step = 0; pos < size && step < 3000; step++) {
        uint8_t op = byte();
        uint8_t b = byte();
        // Keys cluster in a few shapes so that nodes split and shortcuts form.
        uint64_t key;
        // The top two bits of op shape the key and the low three pick the action, so op 0x45 with
        // b 2 removes key 0x2000000123.
        switch (op >> 6) {
        case 0: key = b; break;
        case 1: key = (uint64_t)b << 36 | 0x123; break;
        case 2: key = 0xfeed000000000000ULL | (uint64_t)b << 4; break;
        default: key = (uint64_t)b * 0x9e3779b97f4a7c15ULL; break;
        }
        switch (op % 8) {
        case 0: case 1: case 2: case 3: {
            auto *o = new obj{ key, 1 };
            live++;
            assoc_array_edit *e = assoc_array_insert_prepare(&a, &ops, &o->key, o);
            check(!IS_ERR_OR_NULL(e));
            assoc_array_commit_edit(e);
            model[key] = o;
            break;
        }
        case 4: case 5: case 6: {
            assoc_array_edit *e = assoc_array_remove_prepare(&a, &ops, &key);
            check(!IS_ERR(e));
            // An edit must come back exactly when the key is present; null means there was nothing
            // to remove.
            check((e != nullptr) == (model.count(key) == 1));
            if (e)
                assoc_array_commit_edit(e);
            model.erase(key);
            break;
        }
        default: {
            // Keep the objects whose key has this low bit.
            static uint64_t bit;
            // The callback captures nothing, so it reaches the bit and the model through statics.
            static std::map<uint64_t, obj *> *m;
            bit = b & 1;
            m = &model;
            check(assoc_array_collect_garbage(&a, &ops, [](void *o, void *) {
                auto *x = static_cast<obj *>(o);
                if ((x->key & 1) != bit) {
                    m->erase(x->key);
                    return false;
                }
                // A kept object needs a second reference, since the collection releases the one
                // held by the old tree.
                x->refs++;
                return true; }, nullptr) == 0);
            break;
        }
        }
        seam_rcu_quiescent();
        check(a.nr_leaves_on_tree == model.size());
        void *found = assoc_array_lookup(&a, &ops, &key);
        // Counting first matters: indexing the model with an absent key would add an entry and
        // upset the next size comparison.
        check(found == (model.count(key) ? model[key] : nullptr));
    }
    for (auto &kv : model)
        check(assoc_array_lookup(&a, &ops, &kv.first) == kv.second);
    size_t n = 0;
    assoc_array_walk_leaves(&a, count, &n);
    check(n == model.size());
    assoc_array_dispose(&a, &ops);
    check(live == 0);
    return 0;
}
