// Fuzzed text through the memory controller's write parsers: the version-2
// limit and oom.group texts, every version-1 limit file, use_hierarchy and
// the two boot options, on a parent and child group. The result is 0 or a
// documented error, a refused write changes no limit, and whatever was
// accepted keeps memory within memory+swap and every limit in range.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/memcontrol.h>
#include <morvu/radix-tree.h>

namespace {

mem_cgroup *groups[2];

void start_once()
{
    static bool started;
    if (started)
        return;
    started = true;
    // The group-id table's nodes.
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    groups[0] = memcg_css_alloc(&root_memcg);
    if (IS_ERR(groups[0]) || memcg_css_online(groups[0]))
        abort();
    groups[1] = memcg_css_alloc(groups[0]);
    if (IS_ERR(groups[1]) || memcg_css_online(groups[1]))
        abort();
}

struct limits {
    unsigned long memory, memsw, kmem, tcp, soft;
    bool hierarchy;
};

limits snapshot(const mem_cgroup *m)
{
    return {m->memory.max, m->swap.max, m->kmem.max, m->tcpmem.max, m->soft_limit, m->use_hierarchy};
}

// Field by field: the record's padding holds whatever the stack had.
bool same(const limits &a, const limits &b)
{
    return a.memory == b.memory && a.memsw == b.memsw && a.kmem == b.kmem && a.tcp == b.tcp && a.soft == b.soft &&
           a.hierarchy == b.hierarchy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start_once();
    if (size < 2 || size > 64)
        return 0;
    const unsigned which = data[0] % 12;
    mem_cgroup *m = groups[data[1] & 1];
    char text[72];
    memcpy(text, data + 2, size - 2);
    text[size - 2] = 0;

    const limits before = snapshot(m);
    int ret = 0;
    switch (which) {
    case 0: {
        unsigned long pages = 77;
        ret = memcg_limit_text_parse(text, &pages);
        if (ret ? pages != 77 : pages > PAGE_COUNTER_MAX)
            abort();
        break;
    }
    case 1: {
        bool on = true;
        ret = memcg_oom_group_parse(text, &on);
        if (ret && !on)
            abort();
        break;
    }
    case 2:
        memcg_swapaccount_option_parse(text);
        break;
    case 3: {
        const bool nokmem = memcg_nokmem, nosocket = memcg_nosocket;
        memcg_memory_option_parse(text);
        memcg_nokmem = nokmem;
        memcg_nosocket = nosocket;
        break;
    }
    case 4: {
        u64 v = 0;
        memcpy(&v, text, size - 2 < sizeof(v) ? size - 2 : sizeof(v));
        ret = memcg_use_hierarchy_write(m, v % 4);
        break;
    }
    default: {
        // The five counter types by the limit attribute, and the soft limit.
        static const unsigned long privs[] = {
            (unsigned long)MEMCG_V1_MEMORY << 16 | MEMCG_V1_LIMIT,
            (unsigned long)MEMCG_V1_MEMSW << 16 | MEMCG_V1_LIMIT,
            (unsigned long)MEMCG_V1_KMEM << 16 | MEMCG_V1_LIMIT,
            (unsigned long)MEMCG_V1_TCP << 16 | MEMCG_V1_LIMIT,
            (unsigned long)MEMCG_V1_MEMORY << 16 | MEMCG_V1_SOFT_LIMIT,
            (unsigned long)MEMCG_V1_MEMSW << 16 | MEMCG_V1_LIMIT,
            (unsigned long)MEMCG_V1_MEMORY << 16 | MEMCG_V1_LIMIT,
        };
        ret = memcg_v1_limit_write(m, privs[which - 5], text);
        break;
    }
    }
    const limits after = snapshot(m);
    switch (ret) {
    case 0:
        break;
    case -EINVAL:
    case -ERANGE:
    case -EBUSY:
        if (!same(before, after))
            abort();
        break;
    default:
        abort();
    }
    if (after.memory > after.memsw || after.memsw > PAGE_COUNTER_MAX || after.kmem > PAGE_COUNTER_MAX ||
        after.tcp > PAGE_COUNTER_MAX || after.soft > PAGE_COUNTER_MAX)
        abort();
    return 0;
}
