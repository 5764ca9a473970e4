// Drives an XArray and an ID map with arbitrary operations and checks them
// against std::map after every step.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include "host_names.h"
#include "seam.h"
#undef EDEADLOCK
#include <morvu/xarray.h>
#include <morvu/idr.h>

namespace {

struct reader {
    const uint8_t *p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t byte()
    {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
    uint32_t index()
    {
        static const uint32_t picks[] = { 0, 1, 63, 64, 4095, 4096, 0x7fffffff, 0xffffffff };
        uint8_t b = byte();
        if (b < 128)
            return b;
        if (b < 192)
            return picks[b & 7];
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = (v << 8) | byte();
        return v;
    }
};

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    reader r{ data, size };
    DEFINE_XARRAY(xa);
    DEFINE_IDR(map);
    std::map<uint32_t, void *> model;
    std::set<uint32_t> marked;
    std::map<int, void *> ids;
    unsigned int step = 0;

    while (r.more() && step++ < 2000) {
        uint8_t op = r.byte() % 8;
        uint32_t idx = r.index();
        switch (op) {
        case 0:
        case 1: {
            void *e = xa_mk_value(step);
            check(xa_store(&xa, idx, e, GFP_KERNEL) == (model.count(idx) ? model[idx] : nullptr));
            model[idx] = e;
            break;
        }
        case 2:
            check(xa_erase(&xa, idx) == (model.count(idx) ? model[idx] : nullptr));
            model.erase(idx);
            marked.erase(idx);
            break;
        case 3:
            xa_set_mark(&xa, idx, XA_MARK_0);
            if (model.count(idx))
                marked.insert(idx);
            break;
        case 4:
            xa_clear_mark(&xa, idx, XA_MARK_0);
            marked.erase(idx);
            break;
        case 5: {
            int start = (int)(idx & 0xfff);
            int id = idr_alloc(&map, xa_mk_value(step), start, 0, GFP_KERNEL);
            int expect = start;
            while (ids.count(expect))
                expect++;
            check(id == expect);
            ids[id] = xa_mk_value(step);
            break;
        }
        case 6: {
            int id = (int)(idx & 0xfff);
            check(idr_remove(&map, (unsigned long)id) == (ids.count(id) ? ids[id] : nullptr));
            ids.erase(id);
            break;
        }
        default: {
            unsigned long i = idx;
            void *e = xa_find(&xa, &i, ULONG_MAX, XA_MARK_0);
            auto it = marked.lower_bound(idx);
            check((e != nullptr) == (it != marked.end()));
            if (e)
                check(i == *it && e == model[*it]);
            break;
        }
        }
        check(xa_load(&xa, idx) == (model.count(idx) ? model[idx] : nullptr));
        check(xa_marked(&xa, XA_MARK_0) == !marked.empty());
    }

    unsigned long i;
    void *e;
    auto it = model.begin();
    xa_for_each(&xa, i, e) {
        check(it != model.end() && i == it->first && e == it->second);
        ++it;
    }
    check(it == model.end());
    for (auto &kv : ids)
        check(idr_find(&map, (unsigned long)kv.first) == kv.second);

    xa_destroy(&xa);
    idr_destroy(&map);
    seam_rcu_quiescent();
    return 0;
}
