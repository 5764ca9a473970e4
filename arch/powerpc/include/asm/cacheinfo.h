// The processor's cache hierarchy as the device tree describes it: one
// record per cache level and kind, chained from the level-1 data cache
// outwards.
#pragma once
#include <morvu/list.h>
#include <morvu/smp.h>

struct of_node;

struct cpu_cache {
    of_node *ofnode;
    cpumask shared_cpu_map; // processors that use this cache
    int type;               // index into the kinds table
    int level;
    list_head list;         // in cache_registry
    cpu_cache *next_outer;  // the instruction cache after the data cache, then the next level
};

// Builds (or finds) the chain of processor cpu: its level-1 record, or null.
cpu_cache *ppc_cache_chain_setup(int cpu);
cpu_cache *cpu_cache_lookup_or_create(of_node *node, int level);
// Unlinks and frees a record: nothing may point to it.
void cpu_cache_release(cpu_cache *cache);

// Values of an index directory: 0 and the value, or -ENODEV when the tree
// lacks what they are computed from.
const char *cpu_cache_type_name(const cpu_cache *cache);
int cpu_cache_size(const cpu_cache *cache, unsigned int *ret);
int cpu_cache_line_size(const cpu_cache *cache, unsigned int *ret);
int cpu_cache_nr_sets(const cpu_cache *cache, unsigned int *ret);
int cpu_cache_associativity(const cpu_cache *cache, unsigned int *ret);

extern list_head cache_registry;

// The "ibm,chip-id" of a node or its nearest ancestor carrying one, else -1;
// the same from a processor's node (-1 without one).
int of_get_ibm_chip_id(of_node *np);
int cpu_to_chip_id(int cpu);
