// The processor's cache records, built from the device tree: the caches the
// processor node itself describes are level 1, and "l2-cache" or
// "next-level-cache" references lead outwards. Built at start-up from the
// bring-online callback, on one processor.
#include <asm/cacheinfo.h>
#include <morvu/of.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Keeps a record for each cache in one circular list and chains the records from the innermost
// outwards through next_outer. ppc_cache_chain_setup finds or creates the records of a processor
// node, follows the device tree to the outer levels, links each one on and then marks the
// processor in the whole chain. The size, line, set and way queries read the device tree anew
// through the node a record holds, with property names chosen by its type. No lock guards the list
// or the chains. The head points at itself when the list is empty.
constinit list_head cache_registry = {&cache_registry, &cache_registry};

namespace {

// Used as indexes into the cache_type_info table, so the two must keep the same order.
enum { CACHE_TYPE_UNIFIED = 0, CACHE_TYPE_UNIFIED_D = 1, CACHE_TYPE_INSTRUCTION = 2, CACHE_TYPE_DATA = 3 };

struct cache_type_info {
    const char *name;
    const char *size_prop;
    const char *line_size_props[2]; // in order of preference
    const char *nr_sets_prop;
};

// The first two rows show the same name but read different properties: some unified caches are
// described with the d-cache names.
constexpr cache_type_info cache_type_info[] = {
    {"Unified", "cache-size", {"cache-line-size", "cache-block-size"}, "cache-sets"},
    {"Unified", "d-cache-size", {"d-cache-line-size", "d-cache-block-size"}, "d-cache-sets"},
    {"Instruction", "i-cache-size", {"i-cache-line-size", "i-cache-block-size"}, "i-cache-sets"},
    {"Data", "d-cache-size", {"d-cache-line-size", "d-cache-block-size"}, "d-cache-sets"},
};
static_assert(ARRAY_SIZE(cache_type_info) == 4);

// Zeroed memory gives the record an empty processor map and no outer cache. It takes its own
// reference on the node, which cpu_cache_release drops. On failure nothing has been registered and
// null comes back.
cpu_cache *new_cache(int type, int level, of_node *ofnode)
{
    auto *cache = static_cast<cpu_cache *>(kzalloc(sizeof(cpu_cache), GFP_KERNEL));
    if (!cache)
        return nullptr;
    cache->ofnode = of_node_get(ofnode);
    cache->type = type;
    cache->level = level;
    list_add_tail(&cache->list, &cache_registry);
    return cache;
}

// A split cache has two records with the same node. The data record is added to the tail first, so
// it is the one found here, and the instruction record is reached through its next_outer.
cpu_cache *cache_lookup_by_node(const of_node *node)
{
    for (list_head *pos = cache_registry.next; pos != &cache_registry; pos = pos->next) {
        cpu_cache *iter = container_of(pos, cpu_cache, list);
        if (iter->ofnode == node)
            return iter;
    }
    return nullptr;
}

// Compares records, not nodes or levels; an empty chain holds nothing.
bool chain_holds(const cpu_cache *chain, const cpu_cache *cache)
{
    for (; chain; chain = chain->next_outer)
        if (chain == cache)
            return true;
    return false;
}

// Attaches bigger at the end of smaller's chain, unless it is already in it.
void link_cache_lists(cpu_cache *smaller, cpu_cache *bigger)
{
    // From a split level 1 the walk passes the data record and stops at the instruction record, so
    // the level 2 cache is attached behind both.
    while (smaller->next_outer) {
        if (smaller->next_outer == bigger)
            return;
        smaller = smaller->next_outer;
    }
    smaller->next_outer = bigger;
    // The chain's last record is the one the bigger cache follows directly.
    if ((smaller->level == 1 && bigger->level > 2) || (smaller->level > 1 && bigger->level != smaller->level + 1))
        pr_warn_once("linking L%i cache %pOFP to L%i cache %pOFP; skipped a level?\n", smaller->level,
                     smaller->ofnode, bigger->level, bigger->ofnode);
}

} // namespace

// Other records that still point here are only reported, not unlinked, so whoever leads to this
// record must be released or relinked first.
void cpu_cache_release(cpu_cache *cache)
{
    for (list_head *pos = cache_registry.next; pos != &cache_registry; pos = pos->next) {
        cpu_cache *iter = container_of(pos, cpu_cache, list);
        if (iter->next_outer == cache)
            pr_warn_once("cache for %pOFP(%s) refers to cache for %pOFP(%s)\n", iter->ofnode,
                         cpu_cache_type_name(iter), cache->ofnode, cpu_cache_type_name(cache));
    }
    list_del(&cache->list);
    of_node_put(cache->ofnode);
    kfree(cache);
}

// Returns the head of what the node describes: one unified record, or a data record leading to its
// instruction record. An existing record is returned even when its level differs from the one
// asked for. The caller keeps its own reference on the node. Null means memory ran out.
cpu_cache *cpu_cache_lookup_or_create(of_node *node, int level)
{
    if (cpu_cache *cache = cache_lookup_by_node(node)) {
        if (cache->level != level)
            pr_warn("cache level mismatch on lookup (got %d, expected %d)\n", cache->level, level);
        return cache;
    }
    // The presence of d-cache-size decides which set of property names the later queries use.
    if (of_property_present(node, "cache-unified"))
        return new_cache(of_property_present(node, "d-cache-size") ? CACHE_TYPE_UNIFIED_D : CACHE_TYPE_UNIFIED,
                         level, node);
    cpu_cache *dcache = new_cache(CACHE_TYPE_DATA, level, node);
    if (!dcache)
        return nullptr;
    cpu_cache *icache = new_cache(CACHE_TYPE_INSTRUCTION, level, node);
    if (!icache) {
        // The data record is already in the registry, so it has to be unlisted as well as freed.
        cpu_cache_release(dcache);
        return nullptr;
    }
    // Data leads to instruction, which lets a later lookup by node reach both.
    dcache->next_outer = icache;
    return dcache;
}

// Returns the innermost record, or null if the processor has no node or its first record cannot be
// made. A failure further out only shortens the chain. The processor number must be smaller than
// the bit width of a long, because one map word is used.
cpu_cache *ppc_cache_chain_setup(int cpu)
{
    of_node *cpu_node = of_get_cpu_node(cpu, nullptr);
    if (!cpu_node) {
        pr_warn("no OF node found for CPU %i\n", cpu);
        return nullptr;
    }
    cpu_cache *cpu_cache_l1 = cpu_cache_lookup_or_create(cpu_node, 1);
    if (!cpu_cache_l1)
        return nullptr;

    if (cpu_cache_l1->level != 1)
        pr_warn("instantiating cache chain from L%d %s cache for %pOFP instead of an L1\n",
                cpu_cache_l1->level, cpu_cache_type_name(cpu_cache_l1), cpu_cache_l1->ofnode);
    const char *type = static_cast<const char *>(of_get_property(cpu_node, "device_type", nullptr));
    if (!type || strcmp(type, "cpu"))
        pr_warn("instantiating cache chain from node %pOFP of type '%s' instead of a cpu node\n", cpu_node,
                type ? type : "(null)");

    cpu_cache *cache = cpu_cache_l1;
    // Each round asks for the level after the current record's, so the first reference from a
    // level 1 cache is looked up as level 2. The reference on next can be dropped at once, since
    // the record holds its own.
    for (of_node *next = of_next_cache_node(cache->ofnode); next; next = of_next_cache_node(cache->ofnode)) {
        cpu_cache *bigger = cpu_cache_lookup_or_create(next, cache->level + 1);
        of_node_put(next);
        // A reference back into the chain ends the walk: following it
        // would go round for ever.
        if (!bigger || chain_holds(cpu_cache_l1, bigger))
            break;
        link_cache_lists(cache, bigger);
        cache = bigger;
    }

    // Starts again from the innermost record so that the instruction cache, which the walk above
    // never made current, is marked too.
    for (cache = cpu_cache_l1; cache; cache = cache->next_outer) {
        unsigned long bit = 1ul << cpu;
        if (cache->shared_cpu_map.bits[0] & bit)
            pr_warn("CPU %i already accounted in %pOFP(%s)\n", cpu, cache->ofnode, cpu_cache_type_name(cache));
        cache->shared_cpu_map.bits[0] |= bit;
    }
    return cpu_cache_l1;
}

const char *cpu_cache_type_name(const cpu_cache *cache) { return cache_type_info[cache->type].name; }

// Turns any read failure into -ENODEV and leaves *ret untouched then, which lets
// cpu_cache_line_size try a second property.
static int read_u32(const cpu_cache *cache, const char *prop, unsigned int *ret)
{
    u32 v;
    if (of_property_read_u32(cache->ofnode, prop, &v))
        return -ENODEV;
    *ret = v;
    return 0;
}

int cpu_cache_size(const cpu_cache *cache, unsigned int *ret)
{
    return read_u32(cache, cache_type_info[cache->type].size_prop, ret);
}

int cpu_cache_line_size(const cpu_cache *cache, unsigned int *ret)
{
    // The line size is preferred; the block size is read only if the first property cannot be.
    for (const char *prop : cache_type_info[cache->type].line_size_props)
        if (!read_u32(cache, prop, ret))
            return 0;
    return -ENODEV;
}

int cpu_cache_nr_sets(const cpu_cache *cache, unsigned int *ret)
{
    return read_u32(cache, cache_type_info[cache->type].nr_sets_prop, ret);
}

// Ways are size over sets over line size: 32768 bytes in 128 sets is 256 bytes a set, and with
// 32-byte lines that makes 8 ways. A result of 0 means fully associative, not unknown, which is
// -ENODEV.
int cpu_cache_associativity(const cpu_cache *cache, unsigned int *ret)
{
    unsigned int sets, size, line_size;
    if (cpu_cache_nr_sets(cache, &sets))
        return -ENODEV;
    // Decided before the size and line size are read, so a cache lacking those still gets an
    // answer.
    if (sets == 1) {
        *ret = 0; // fully associative
        return 0;
    }
    // Zero sets would divide by zero: no ways then.
    if (!sets || cpu_cache_size(cache, &size) || cpu_cache_line_size(cache, &line_size) || !size ||
        !line_size)
        return -ENODEV;
    *ret = (size / sets) / line_size;
    return 0;
}

// Climbs from the node itself towards the root and takes the nearest id; -1 if no ancestor has
// one.
int of_get_ibm_chip_id(of_node *np)
{
    for (; np; np = np->parent) {
        u32 chip_id;
        if (!of_property_read_u32(np, "ibm,chip-id", &chip_id))
            return (int)chip_id;
    }
    return -1;
}

int cpu_to_chip_id(int cpu)
{
    of_node *np = of_get_cpu_node(cpu, nullptr);
    if (!np)
        return -1;
    // The climb starts at this node, so its reference is dropped only afterwards.
    int id = of_get_ibm_chip_id(np);
    of_node_put(np);
    return id;
}
