// The unflattened device tree: nodes and properties built once from the boot
// blob and never freed. Names and values point into the blob, which stays in
// place for the life of the system.
#pragma once
#include <morvu/types.h>
#include <morvu/libfdt.h>
#include <morvu/fwnode.h>
#include <morvu/kobject.h>

// Models the hardware description as linked records that drivers search and decode. Nodes hang
// together by parent, child and sibling pointers, and a node's properties form a chain through
// next. Unflattening has to come first, since the lookups by name, path, compatible string or
// phandle work on the finished nodes. The typed readers then decode raw property values, and the
// phandle parsers turn a reference in one node into the target node plus its arguments in
// of_ref_args.
struct of_property {
    const char *name;
    int length;
    // Raw bytes in the blob's big-endian order, so the number 1 is stored as 00 00 00 01 and needs
    // converting before use on a little-endian CPU.
    void *value;
    of_property *next;
    bin_attribute attr; // its file under /sys/firmware/devicetree
    // of_supplier_row_for(name) + 2 once asked; 0 until then. Cleared
    // when the record is linked into a node, so only the name decides it.
    signed char supplier_row = 0;
};

// A node points only at its first child; the others follow through sibling until null. For
// children A, B and C the chain is child = A, A's sibling = B, B's sibling = C.
struct of_node {
    const char *name;
    u32 phandle;
    const char *full_name;
    of_property *properties;
    // Keeps removed properties allocated, because callers may still hold value pointers they got
    // from of_get_property.
    of_property *deadprops;
    of_node *parent;
    of_node *child;
    of_node *sibling;
    unsigned long flags;
    void *data;
    fwnode_handle fwnode;
    kobject kobj; // its directory under /sys/firmware/devicetree
};

// Every node's handle names these operations; the handle is how interrupt
// domains and other consumers refer to a node.
extern const fwnode_ops of_fwnode_ops;
// The null test matters: the address of a member inside a null node would be a small non-null
// pointer that later checks take for a real handle.
inline fwnode_handle *of_fwnode_handle(of_node *np) { return np ? &np->fwnode : nullptr; }
// The address of the operations table serves as the type tag, so a node's handle must have ops set
// before it can be recognised.
inline bool is_of_node(const fwnode_handle *fwnode) { return fwnode && fwnode->ops == &of_fwnode_ops; }
// Steps back from the embedded handle to the node around it, but only after the tag check, since
// the subtraction is meaningless for another kind of handle. If fwnode lay at offset 0x48, a
// handle at 0x1048 would give the node at 0x1000. Null and foreign handles give null.
inline of_node *to_of_node(fwnode_handle *fwnode)
{
    return is_of_node(fwnode) ? reinterpret_cast<of_node *>(reinterpret_cast<char *>(fwnode) -
                                                            __builtin_offsetof(of_node, fwnode))
                              : nullptr;
}

// These are bit numbers, not masks: OF_NODE_POPULATED stands for the mask 0x8 in of_node's flags.
#define OF_NODE_DETACHED 2
#define OF_NODE_POPULATED 3
#define OF_NODE_POPULATED_BUS 4

#define OF_MAX_ARGS 16

// Only the first args_count entries of args carry meaning, and the count can't exceed OF_MAX_ARGS.
struct of_ref_args {
    of_node *np;
    int args_count;
    u32 args[OF_MAX_ARGS];
};

// The strings are stored inline with their terminator, so name and type hold at most 31 characters
// and compatible 127. The functions that take a table get no length with it, so the table has to
// mark its own end.
struct of_match_entry {
    char name[32];
    char type[32];
    char compatible[128];
    const void *data;
};

// Walks a list whose entries differ in length, as each target decides how many argument cells
// follow its phandle. In the list A 1 2 B 3, where A takes two cells and B one, the first entry
// covers cells 0 to 2, the second starts at cell 3, and list_end lies just past cell 4.
// of_phandle_iterator_init must run before the first of_phandle_iterator_next.
struct of_phandle_iter {
    const char *cells_name;
    int cell_count;
    const of_node *parent;
    const __be32 *list_end;
    const __be32 *phandle_end;
    const __be32 *cur;
    u32 cur_count;
    u32 phandle;
    of_node *node;
};

extern of_node *of_root;
extern of_node *of_aliases_node;
extern of_node *of_chosen_node;
extern of_node *of_stdout_node;
extern const char *of_stdout_opts;
bool of_console_check(const of_node *dn, const char *name, int index);

// Node references are empty operations: the tree is never freed.
inline of_node *of_node_get(of_node *np) { return np; }
inline void of_node_put(of_node *) {}

inline bool of_node_check_flag(const of_node *n, unsigned long flag)
{
    // The & binds tighter than &&, so a null node yields false before flags is read. With flags
    // 0x18, flag 3 gives 0x3 & 1 = 1 and flag 2 gives 0x6 & 1 = 0. The flag must be below the bit
    // width of unsigned long.
    return n && (n->flags >> flag) & 1;
}
void of_node_set_flag(of_node *n, unsigned long flag);

// Unflattening.
using of_unflatten_alloc_fn = void *(*)(u64 size, u64 align);
void *of_unflatten_blob(const void *blob, of_node *parent, of_node **first,
                        of_unflatten_alloc_fn alloc, bool detached);
int of_unflatten_pass(const void *blob, void *mem, of_node *parent, of_node **first);
void of_unflatten_boot_tree();
void *of_fdt_unflatten_tree(const unsigned long *blob, of_node *parent, of_node **first);
// Has the signature of of_unflatten_alloc_fn, so it can serve as the allocator for
// of_unflatten_blob and of_alias_scan.
void *early_init_dt_alloc_memory_arch(u64 size, u64 align);

// Children, parents and iteration.
of_node *of_get_parent(const of_node *node);
of_node *of_get_next_parent(of_node *node);
of_node *of_get_next_child(const of_node *node, of_node *prev);
of_node *of_get_next_available_child(const of_node *node, of_node *prev);
of_node *of_get_child_by_name(const of_node *node, const char *name);
of_node *of_get_compatible_child(const of_node *parent, const char *compatible);
of_node *of_find_all_nodes(of_node *prev);
of_node *of_find_node_by_name(of_node *from, const char *name);
of_node *of_find_node_by_type(of_node *from, const char *type);
of_node *of_find_compatible_node(of_node *from, const char *type, const char *compatible);
of_node *of_find_node_with_property(of_node *from, const char *prop_name);
of_node *of_find_matching_node_and_match(of_node *from, const of_match_entry *matches,
                                         const of_match_entry **match);

// A null child starts the walk and a null result ends it. The parent expression is evaluated again
// at each step, so it must have no side effects, and the body must leave child and its sibling
// link usable. Leaving early with break needs no of_node_put, which does nothing here.
#define for_each_child_of_node(parent, child) \
    for (of_node *child = of_get_next_child(parent, nullptr); child; \
         child = of_get_next_child(parent, child))

// Name, type and compatible tests.
bool of_node_name_eq(const of_node *np, const char *name);
bool of_node_name_prefix(const of_node *np, const char *prefix);
int of_device_is_compatible(const of_node *device, const char *compat);
const of_match_entry *of_match_node(const of_match_entry *matches, const of_node *node);
int of_machine_is_compatible(const char *compat);
bool of_device_is_available(const of_node *device);
bool of_device_is_big_endian(const of_node *device);
int of_modalias_node(of_node *node, char *modalias, int len);

// Properties.
of_property *of_find_property(const of_node *np, const char *name, int *lenp);
const void *of_get_property(const of_node *node, const char *name, int *lenp);
// Tests for the record and not its value, so a flag property of length zero counts as present.
inline bool of_property_present(const of_node *np, const char *name)
{
    return of_find_property(np, name, nullptr) != nullptr;
}
// Counts 32-bit cells, not bytes: two address cells and one size cell make a "reg" entry of three
// cells, or 12 bytes.
int of_n_addr_cells(const of_node *np);
int of_n_size_cells(const of_node *np);

// Paths, aliases.
of_node *of_find_node_opts_by_path(const char *path, const char **opts);
// Passes no place for the options text, so a caller that needs what follows the colon in a path
// must use of_find_node_opts_by_path.
inline of_node *of_find_node_by_path(const char *path)
{
    return of_find_node_opts_by_path(path, nullptr);
}
void of_alias_scan(of_unflatten_alloc_fn dt_alloc);
// For an alias "serial2" and the stem "serial" the id is 2.
int of_alias_get_id(const of_node *np, const char *stem);
int of_alias_get_highest_id(const char *stem);
// nbits counts bits, not words: 100 bits need a bitmap of two 64-bit longs.
int of_alias_get_alias_list(const of_match_entry *matches, const char *stem,
                            unsigned long *bitmap, unsigned int nbits);

// Phandles.
of_node *of_find_node_by_phandle(u32 handle);
int of_phandle_iterator_init(of_phandle_iter *it, const of_node *np, const char *list_name,
                             const char *cells_name, int cell_count);
int of_phandle_iterator_next(of_phandle_iter *it);
of_node *of_parse_phandle(const of_node *np, const char *phandle_name, int index);
int of_parse_phandle_with_args(const of_node *np, const char *list_name, const char *cells_name,
                               int index, of_ref_args *out_args);
// The caller fixes the number of arguments here instead of naming a property of the target that
// gives it; out_args has room for 16.
int of_parse_phandle_with_fixed_args(const of_node *np, const char *list_name, int cell_count,
                                     int index, of_ref_args *out_args);
int of_count_phandle_with_args(const of_node *np, const char *list_name,
                               const char *cells_name);
int of_parse_phandle_with_args_map(const of_node *np, const char *list_name, const char *stem_name,
                                   int index, of_ref_args *out_args);
int of_map_id(const of_node *np, u32 id, const char *map_name, const char *map_mask_name,
              of_node **target, u32 *id_out);

// CPU nodes. The platform decides whether a hardware id is a given CPU's.
of_node *of_get_next_cpu_node(of_node *prev);
of_node *of_get_cpu_node(int cpu, unsigned int *thread);
of_node *of_get_cpu_state_node(of_node *cpu_node, int index);
of_node *of_next_cache_node(const of_node *np);
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id);

// Typed property readers.
int of_property_count_elems_of_size(const of_node *np, const char *propname, int elem_size);
// The index counts elements: index 2 of a u32 property starts at byte 8 and needs a length of at
// least 12.
int of_property_read_u32_index(const of_node *np, const char *propname, u32 index,
                               u32 *out_value);
int of_property_read_u64_index(const of_node *np, const char *propname, u32 index,
                               u64 *out_value);
int of_property_read_u64(const of_node *np, const char *propname, u64 *out_value);
int of_property_read_variable_u8_array(const of_node *np, const char *propname, u8 *out_values,
                                       size_t sz_min, size_t sz_max);
int of_property_read_variable_u16_array(const of_node *np, const char *propname,
                                        u16 *out_values, size_t sz_min, size_t sz_max);
int of_property_read_variable_u32_array(const of_node *np, const char *propname,
                                        u32 *out_values, size_t sz_min, size_t sz_max);
int of_property_read_variable_u64_array(const of_node *np, const char *propname,
                                        u64 *out_values, size_t sz_min, size_t sz_max);
int of_property_read_string(const of_node *np, const char *propname, const char **out_string);
// Gives a position that fits the parallel list, such as an index in "reg-names" used to pick the
// entry of "reg".
int of_property_match_string(const of_node *np, const char *propname, const char *string);
int of_property_read_string_helper(const of_node *np, const char *propname,
                                   const char **out_strs, size_t sz, int skip);
// Start with cur null and pass each returned pointer back in until null comes out.
const __be32 *of_prop_next_u32(const of_property *prop, const __be32 *cur, u32 *pu);
const char *of_prop_next_string(const of_property *prop, const char *cur);

inline int of_property_read_u32_array(const of_node *np, const char *propname, u32 *out_values,
                                      size_t sz)
{
    int ret = of_property_read_variable_u32_array(np, propname, out_values, sz, 0);
    // The reader reports the number of values on success, so a result of 3 becomes 0 while a
    // negative error passes through unchanged.
    return ret >= 0 ? 0 : ret;
}
inline int of_property_read_u32(const of_node *np, const char *propname, u32 *out_value)
{
    return of_property_read_u32_array(np, propname, out_value, 1);
}
inline int of_property_count_strings(const of_node *np, const char *propname)
{
    // With no output array the helper only counts, and that count is returned as it is, not folded
    // to 0.
    return of_property_read_string_helper(np, propname, nullptr, 0, 0);
}
inline int of_property_read_string_index(const of_node *np, const char *propname, int index,
                                         const char **output)
{
    // Skips index strings and asks for one: index 2 of "a", "b", "c" stores "c". The helper's
    // positive result then becomes 0.
    int rc = of_property_read_string_helper(np, propname, output, 1, index);
    return rc < 0 ? rc : 0;
}

// The tree under /sys/firmware/devicetree, and property changes kept in
// step with it. Changes take of_tree_mutex and may sleep; removed
// properties move to the node's dead list and are never freed.
extern struct kset *of_devicetree_kset;
int of_node_attach_sysfs(of_node *np);
int of_property_add_sysfs(of_node *np, of_property *pp);
void of_property_remove_sysfs(of_node *np, of_property *pp);
void of_property_update_sysfs(of_node *np, of_property *newprop, of_property *oldprop);
// The record is linked into the node through its own next field and stays allocated even after
// removal, so it must not live on the stack.
[[nodiscard]] int of_property_add(of_node *np, of_property *prop);
[[nodiscard]] int of_property_update(of_node *np, of_property *newprop);
int of_remove_property(of_node *np, of_property *prop);
int fdt_raw_publish();
