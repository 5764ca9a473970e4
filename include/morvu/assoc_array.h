// Associative array: a 16-way trie over the bits of index keys of any
// length, with shortcuts over long shared prefixes. Readers walk it under
// RCU; every change is prepared as an edit script (all allocation up
// front), then committed as a short ordered run of pointer stores.
#pragma once
#include <morvu/types.h>
#include <morvu/kernel.h>
#include <morvu/rcupdate.h>
#include <morvu/err.h>
#include <morvu/errno.h>

#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SIZE 32
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 5
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)

struct assoc_array_ptr; // tagged: leaf (bit 0 clear), node (+1), shortcut (+3)

struct assoc_array {
    assoc_array_ptr *root;
    unsigned long nr_leaves_on_tree;
};

struct assoc_array_fan_node {
    assoc_array_ptr *back_pointer;
    u8 parent_slot;
    assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
    unsigned long nr_leaves_on_branch;
};
using assoc_array_node = assoc_array_fan_node;

struct assoc_array_skip {
    assoc_array_ptr *back_pointer;
    int parent_slot;
    int skip_to_level;
    assoc_array_ptr *next_node;
    u32 index_key[];
};
using assoc_array_shortcut = assoc_array_skip;

struct assoc_array_key_ops {
    u32 (*get_key_chunk)(const void *index_key, int level);
    u32 (*get_object_key_chunk)(const void *object, int level);
    bool (*compare_object)(const void *object, const void *index_key);
    int (*diff_objects)(const void *object, const void *index_key);
    void (*free_object)(void *object);
};
using assoc_array_ops = assoc_array_key_ops;

struct assoc_array_edit_script {
    rcu_callback_node rcu;
    assoc_array *array;
    const assoc_array_ops *ops;
    const assoc_array_ops *ops_for_excised_subtree;
    assoc_array_ptr *leaf;
    assoc_array_ptr **leaf_p;
    assoc_array_ptr *dead_leaf;
    assoc_array_ptr *new_meta[3];
    assoc_array_ptr *excised_meta[1];
    assoc_array_ptr *excised_subtree;
    assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
    assoc_array_ptr *set_backpointers_to;
    assoc_array_node *adjust_count_on;
    long adjust_count_by;
    struct {
        assoc_array_ptr **ptr;
        assoc_array_ptr *to;
    } set[2];
    struct {
        u8 *p;
        u8 to;
    } set_parent_slot[1];
    u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};
using assoc_array_edit = assoc_array_edit_script;

inline void assoc_array_init(assoc_array *array)
{
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

int assoc_array_walk_leaves(const assoc_array *array, int (*iterator)(const void *object, void *data), void *data);
// Visits at least every leaf whose first key chunk has a zero lowest
// fan-out segment: the root node's leaves and the branch behind its slot 0
// (others there come along). Iterator results as for the full walk.
int assoc_array_walk_first_branch(const assoc_array *array, int (*iterator)(const void *object, void *data),
                                  void *data);
void *assoc_array_lookup(const assoc_array *array, const assoc_array_ops *ops, const void *index_key);
assoc_array_edit *assoc_array_insert_prepare(assoc_array *array, const assoc_array_ops *ops,
                                             const void *index_key, void *object);
void assoc_array_edit_set_leaf(assoc_array_edit *edit, void *object);
assoc_array_edit *assoc_array_remove_prepare(assoc_array *array, const assoc_array_ops *ops, const void *index_key);
assoc_array_edit *assoc_array_clear_prepare(assoc_array *array, const assoc_array_ops *ops);
void assoc_array_commit_edit(assoc_array_edit *edit);
void assoc_array_discard_edit(assoc_array_edit *edit);
[[nodiscard]] int assoc_array_collect_garbage(assoc_array *array, const assoc_array_ops *ops,
                                              bool (*keep)(void *object, void *data), void *data);
void assoc_array_dispose(assoc_array *array, const assoc_array_ops *ops);
