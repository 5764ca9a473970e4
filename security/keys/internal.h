// Shared state and helpers of the key retention service.
#pragma once
#include <morvu/key.h>
#include <morvu/cred.h>
#include <morvu/spinlock.h>
#include <morvu/timekeeping.h>
#include <morvu/workqueue.h>
#include <morvu/slab.h>
#include <morvu/bitops.h>
#include <morvu/timer.h>

struct keyring_search_context;

// Global trees and locks (key.cpp).
extern rb_root key_serial_tree;
extern spinlock_t key_serial_lock;
extern rb_root key_owner_tree;
extern spinlock_t key_owner_lock;
extern key_owner root_key_owner;
extern sleep_mutex key_construction_mutex;
extern rw_sem key_types_sem;
extern list_head key_types_list;
extern kmem_cache *key_jar;
extern key_domain_tag default_domain_tag;

inline s64 key_now() { return ktime_get_real_seconds(); }

// Search flags.
constexpr unsigned KEYRING_SEARCH_NO_STATE_CHECK = 0x01;
constexpr unsigned KEYRING_SEARCH_DO_STATE_CHECK = 0x02;
constexpr unsigned KEYRING_SEARCH_NO_UPDATE_TIME = 0x04;
constexpr unsigned KEYRING_SEARCH_NO_CHECK_PERM = 0x08;
constexpr unsigned KEYRING_SEARCH_DETECT_TOO_DEEP = 0x10;
constexpr unsigned KEYRING_SEARCH_SKIP_EXPIRED = 0x20;
constexpr unsigned KEYRING_SEARCH_RECURSE = 0x40;
constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;

// Whether the credentials hold any of the mask's rights on the key: its
// owner, group or other byte, plus the possessor byte for a possessed
// reference (key_task_permission's test, inline for the searches).
inline bool key_permits(key_ref_t key_ref, const credentials *cred, unsigned mask)
{
    const key *k = key_ref_to_ptr(key_ref);
    const key_perm_t perm = READ_ONCE(k->perm);
    unsigned kperm;
    if (k->uid == cred->fsuid) {
        kperm = perm >> 16;
    } else if (k->gid != INVALID_GID && (perm & KEY_GRP_ALL)) {
        if (k->gid == cred->fsgid || (cred->groups && group_list_contains(cred->groups, k->gid)))
            kperm = perm >> 8;
        else
            kperm = perm;
    } else {
        kperm = perm;
    }
    if (is_key_possessed(key_ref))
        kperm |= perm >> 24;
    return kperm & mask;
}

// The search right (KEY_NEED_SEARCH's bit).
constexpr unsigned KEY_PERM_SEARCH_BIT = 0x08;

struct keyring_search_context {
    keyring_index index_key;
    const credentials *cred;
    key_match_data match_data;
    int (*iterator)(const void *object, void *iterator_data);
    unsigned flags;
    int skipped_ret;
    bool possessed;
    key_ref_t result;
    s64 now;
};

bool key_default_cmp(const key *key, const key_match_data *match_data);
key_ref_t keyring_search_ctx_run(key_ref_t keyring_ref, keyring_search_context *ctx);
int keyring_search_default_iterator(const void *object, void *iterator_data);
void keyring_index_hash(keyring_index *index_key);
u32 keyring_index_hash_of(uintptr_t type_id, uintptr_t tag_id, const char *desc, unsigned len, bool is_keyring);
u32 keyring_index_chunk(const keyring_index *index_key, int chunk);
// Inserts a key into the serial tree at its serial or the next free one.
void key_serial_insert(key *k);
key_ref_t cred_keyrings_search(keyring_search_context *ctx);
key_ref_t process_keyrings_search(keyring_search_context *ctx);
void key_timeout_text(char *buf, size_t len, s64 expiry, s64 now);
key_ref_t keyring_find_for_update(key_ref_t keyring_ref, const keyring_index *index_key);

// Link steps shared with instantiation and construction.
[[nodiscard]] int keyring_link_lock(key *keyring, const keyring_index *index_key);
[[nodiscard]] int keyring_link_begin(key *keyring, const keyring_index *index_key, assoc_array_edit **_edit);
[[nodiscard]] int keyring_link_check_cycle(key *keyring, const key *key);
void keyring_link_commit(key *keyring, key *key, assoc_array_edit **_edit);
void keyring_link_end(key *keyring, const keyring_index *index_key, assoc_array_edit *edit);
void keyring_gc_links(key *keyring, s64 now);
void keyring_restriction_drop_type(key *keyring, key_type *dead_type);
bool keyring_restriction_of(const key *keyring, const key_type *type);

// The collector (gc.cpp).
void key_gc_schedule_at(s64 gc_at);
void key_gc_schedule_links();
void key_gc_reap_type(key_type *ktype);
void key_gc_queue();
// Starts reaping a type without waiting (the host tests run the passes).
void key_gc_reap_type_start(key_type *ktype);
bool key_gc_reap_type_busy();
void key_gc_reap_type_finish();
void key_gc_work_fn(work_item *work);
s64 key_gc_next_run_time();
// The timer's expiry, and a stop that forgets the pending run (host tests
// drive both by hand).
void key_gc_timer_func(wheel_timer *timer);
void key_gc_timer_stop();
bool key_gc_timer_armed(u32 *expires);

// The key type of authorisation keys, never in the registry.
extern key_type key_type_request_key_auth;

// Payload of an authorisation key.
struct request_key_auth_record {
    rcu_callback_node rcu;
    key *target_key;
    key *dest_keyring;
    const credentials *cred;
    void *callout_info;
    size_t callout_len;
    int pid;
    char op[8];
};

key *request_key_auth_create(key *target, const char *op, const void *callout_info, size_t callout_len,
                             key *dest_keyring);
key *request_key_auth_find(key_serial_t target_id);
void complete_request_key(key *authkey, int error);
int request_key_upcall(key *authkey, void *aux);

inline s64 key_reap_time(const key *k)
{
    if (k->expiry == KEY_EXPIRY_NEVER)
        return KEY_EXPIRY_NEVER;
    if (k->index_key.type->flags & KEY_TYPE_INSTANT_REAP)
        return k->expiry;
    return k->expiry + key_gc_delay;
}

inline bool key_is_dead(const key *k, s64 limit)
{
    if (k->flags & ((1ul << KEY_FLAG_DEAD) | (1ul << KEY_FLAG_INVALIDATED)))
        return true;
    if (k->expiry != KEY_EXPIRY_NEVER && key_reap_time(k) <= limit)
        return true;
    return k->index_key.domain_tag && k->index_key.domain_tag->removed;
}
