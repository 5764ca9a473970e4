// Drives a resizable hash table (plain and list mode) with inserts,
// removals, resize runs and walks, checked against std::map.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>
#include "host_names.h"
#include "seam.h"
#undef EDEADLOCK
#include <morvu/rhashtable.h>

namespace {

// The same node serves both modes: list mode links node itself, plain mode its rhead. The in flag
// says whether this object is linked now.
struct obj {
    uint32_t key;
    rhlist_link node;
    bool in;
};

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool list_mode = data[0] & 1;
    rhltable hlt;
    rhashtable_config p{};
    p.key_len = sizeof(uint32_t);
    p.key_offset = offsetof(obj, key);
    p.head_offset = offsetof(obj, node);
    p.automatic_shrinking = true;
    // Bit 0 has picked the mode, so the other seven bits give 0 to 127: a first byte of 0x15 means
    // list mode with min_size 10.
    p.min_size = (uint16_t)(data[0] >> 1);
    if (list_mode)
        check(rhltable_init(&hlt, &p) == 0);
    else
        check(rhashtable_init(&hlt.ht, &p) == 0);
    rhashtable *ht = &hlt.ht;

    // The table links objects by address, so the pool must not be resized while any are linked. It
    // outlives each run, hence the flag reset.
    static std::vector<obj> pool(512);
    for (auto &o : pool)
        o.in = false;
    std::multiset<uint32_t> keys;

    for (size_t pos = 1; pos + 1 < size; pos += 2) {
        uint8_t op = data[pos];
        obj *o = &pool[((op & 1) << 8) | data[pos + 1]];
        switch (op >> 5) {
        case 0: case 1: case 2: case 3:
            // A linked object's key must stay fixed, because the table finds it by that key.
            if (o->in)
                break;
            // Op is below 0x80 here, so plain keys reach only 63. Op 0x26 gives key 19, or 3 in
            // list mode, where 16 keys make duplicates common.
            o->key = (uint32_t)(op >> 1) & (list_mode ? 0x0f : 0x7f);
            if (list_mode) {
                check(rhltable_insert(&hlt, &o->node) == 0);
            } else {
                int err = rhashtable_lookup_insert_fast(ht, &o->node.rhead);
                if (keys.count(o->key)) {
                    check(err == -EEXIST);
                    break;
                }
                check(err == 0);
            }
            o->in = true;
            keys.insert(o->key);
            break;
        case 4: case 5:
            if (!o->in) {
                check(rhashtable_remove_fast(ht, &o->node.rhead) == -ENOENT);
                break;
            }
            check(rhashtable_remove_fast(ht, &o->node.rhead) == 0);
            o->in = false;
            // Erasing by iterator drops one copy; erasing by key would drop every duplicate.
            keys.erase(keys.find(o->key));
            break;
        case 6:
            workqueue_standin_run();
            seam_rcu_quiescent();
            break;
        default: {
            rhashtable_walk_cursor iter;
            rhashtable_walk_enter(ht, &iter);
            rhashtable_walk_start(&iter);
            size_t n = 0;
            for (;;) {
                void *x = rhashtable_walk_next(&iter);
                // An error pointer doesn't end the walk, only null does.
                if (IS_ERR(x))
                    continue;
                if (!x)
                    break;
                check(static_cast<obj *>(x)->in);
                n++;
            }
            rhashtable_walk_stop(&iter);
            rhashtable_walk_exit(&iter);
            check(n == keys.size());
            break;
        }
        }
        check((size_t)atomic_read(&ht->nelems) == keys.size());
        // From op 0x80 up, k is at least 64, which no insert stores, so the lookup must miss.
        uint32_t k = (uint32_t)(op >> 1) & 0x7f;
        rcu_read_lock();
        if (list_mode) {
            size_t n = 0;
            for (rhlist_link *l = rhltable_lookup(&hlt, &k); l; l = l->next)
                n++;
            check(n == keys.count(k));
        } else {
            check((rhashtable_lookup(ht, &k) != nullptr) == (keys.count(k) != 0));
        }
        rcu_read_unlock();
    }
    rhashtable_destroy(ht);
    // Deferred work runs before hlt leaves the stack.
    workqueue_standin_run();
    seam_rcu_quiescent();
    return 0;
}
