// The key retention service: keys, key types, keyrings and the calls other
// subsystems make into it. A key reference is a key pointer whose lowest bit
// says the caller possesses the key.
#pragma once
#include <morvu/types.h>
#include <morvu/kernel.h>
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/rwsem.h>
#include <morvu/mutex.h>
#include <morvu/refcount.h>
#include <morvu/atomic.h>
#include <morvu/uidgid.h>
#include <morvu/assoc_array.h>
#include <morvu/rcupdate.h>
#include <morvu/err.h>

#ifndef __user
#define __user
#endif

struct credentials;
struct seq_file;
struct user_namespace;
struct key;
struct key_type;

using key_serial_t = s32;
using key_perm_t = u32;
using key_ref_t = uintptr_t;

// Key flag bits.
constexpr unsigned KEY_FLAG_DEAD = 0;
constexpr unsigned KEY_FLAG_REVOKED = 1;
constexpr unsigned KEY_FLAG_IN_QUOTA = 2;
constexpr unsigned KEY_FLAG_USER_CONSTRUCT = 3;
constexpr unsigned KEY_FLAG_ROOT_CAN_CLEAR = 4;
constexpr unsigned KEY_FLAG_INVALIDATED = 5;
constexpr unsigned KEY_FLAG_BUILTIN = 6;
constexpr unsigned KEY_FLAG_ROOT_CAN_INVAL = 7;
constexpr unsigned KEY_FLAG_KEEP = 8;
constexpr unsigned KEY_FLAG_UID_KEYRING = 9;

// Permission bits within each byte, and the bytes.
constexpr key_perm_t KEY_POS_VIEW = 0x01000000, KEY_POS_READ = 0x02000000, KEY_POS_WRITE = 0x04000000,
                     KEY_POS_SEARCH = 0x08000000, KEY_POS_LINK = 0x10000000, KEY_POS_SETATTR = 0x20000000,
                     KEY_POS_ALL = 0x3f000000;
constexpr key_perm_t KEY_USR_VIEW = 0x00010000, KEY_USR_READ = 0x00020000, KEY_USR_WRITE = 0x00040000,
                     KEY_USR_SEARCH = 0x00080000, KEY_USR_LINK = 0x00100000, KEY_USR_SETATTR = 0x00200000,
                     KEY_USR_ALL = 0x003f0000;
constexpr key_perm_t KEY_GRP_ALL = 0x00003f00, KEY_OTH_ALL = 0x0000003f;
constexpr key_perm_t KEY_PERM_UNDEF = 0xffffffff;
static_assert(KEY_POS_ALL == (KEY_POS_VIEW | KEY_POS_READ | KEY_POS_WRITE | KEY_POS_SEARCH | KEY_POS_LINK |
                              KEY_POS_SETATTR));
static_assert(KEY_USR_ALL == KEY_POS_ALL >> 8 && KEY_GRP_ALL == KEY_USR_ALL >> 8 && KEY_OTH_ALL == KEY_GRP_ALL >> 8);

// Needed permissions of key_task_permission.
enum key_need_perm : unsigned {
    KEY_NEED_UNSPECIFIED = 0,
    KEY_NEED_VIEW = 1,
    KEY_NEED_READ = 2,
    KEY_NEED_WRITE = 3,
    KEY_NEED_SEARCH = 4,
    KEY_NEED_LINK = 5,
    KEY_NEED_SETATTR = 6,
    KEY_NEED_UNLINK = 7,
    KEY_SYSADMIN_OVERRIDE = 8,
    KEY_AUTHTOKEN_OVERRIDE = 9,
    KEY_DEFER_PERM_CHECK = 10,
};

// Allocation flags of key_alloc, keyring_alloc and key_create_or_update.
constexpr unsigned long KEY_ALLOC_IN_QUOTA = 0x0000;
constexpr unsigned long KEY_ALLOC_QUOTA_OVERRUN = 0x0001;
constexpr unsigned long KEY_ALLOC_NOT_IN_QUOTA = 0x0002;
constexpr unsigned long KEY_ALLOC_BUILT_IN = 0x0004;
constexpr unsigned long KEY_ALLOC_BYPASS_RESTRICTION = 0x0008;
constexpr unsigned long KEY_ALLOC_UID_KEYRING = 0x0010;
constexpr unsigned long KEY_ALLOC_SET_KEEP = 0x0020;

static_assert(KEY_ALLOC_QUOTA_OVERRUN == 0x01 && KEY_ALLOC_NOT_IN_QUOTA == 0x02 && KEY_ALLOC_BUILT_IN == 0x04 &&
              KEY_ALLOC_BYPASS_RESTRICTION == 0x08 && KEY_ALLOC_UID_KEYRING == 0x10 && KEY_ALLOC_SET_KEEP == 0x20);
static_assert(KEY_FLAG_DEAD == 0 && KEY_FLAG_USER_CONSTRUCT == 3 && KEY_FLAG_KEEP == 8 && KEY_FLAG_UID_KEYRING == 9);

constexpr s64 KEY_EXPIRY_NEVER = 0x7fffffffffffffffLL;

// Key states (negative: rejected with minus that error).
constexpr s16 KEY_IS_UNINSTANTIATED = 0;
constexpr s16 KEY_IS_POSITIVE = 1;

struct key_domain_tag {
    refcount_t usage;
    bool removed;
};

struct keyring_index {
    u32 hash;
    union {
        struct {
            char desc[2]; // first two description bytes, memory order
            u16 desc_len;
        };
        u32 x;
    };
    key_type *type;
    key_domain_tag *domain_tag;
    const char *description;
};
static_assert(sizeof(void *) != 4 || sizeof(keyring_index) == 20, "the index key is five 32-bit words");
static_assert(offsetof(keyring_index, desc_len) == 6);

union key_payload {
    void *rcu_data0;
    void *data[4];
};

struct keyring_restriction;
using key_restrict_link_func_t = int (*)(key *keyring, const key_type *type, const key_payload *payload,
                                         key *restrict_key);
struct keyring_restriction {
    key_restrict_link_func_t check;
    key *restrict_key;
    key_type *keytype;
};

struct key_owner {
    rb_node node;
    sleep_mutex cons_lock; // serialises construction for this user
    refcount_t usage;
    atomic_t nkeys;
    atomic_t nikeys;
    kuid_t uid;
    int qnkeys;
    unsigned qnbytes;
};

struct key {
    refcount_t usage;
    key_serial_t serial;
    union {
        rb_node serial_node;
        list_head graveyard_link;
    };
    rw_sem sem;
    key_owner *owner;
    union {
        s64 expiry;
        s64 revoked_at;
    };
    s64 last_used_at;
    kuid_t uid;
    kgid_t gid;
    key_perm_t perm;
    u16 quotalen;
    u16 datalen;
    s16 state;
    unsigned long flags;
    keyring_index index_key; // index_key.description is the key's own copy
    union {
        key_payload payload;
        struct {
            list_head name_link; // named keyrings of a user namespace
            assoc_array keys;
        };
    };
    keyring_restriction *restrict_link;
};
static_assert(sizeof(key_payload) == 4 * sizeof(void *));

struct key_prep_payload {
    const char *orig_description;
    char *description;
    key_payload payload;
    const void *data;
    size_t datalen;
    size_t quotalen;
    s64 expiry;
};

enum key_lookup_type { KEYRING_SEARCH_LOOKUP_DIRECT, KEYRING_SEARCH_LOOKUP_ITERATE };

struct key_match_data {
    bool (*cmp)(const key *k, const key_match_data *match_data);
    const void *raw_data;
    void *preparsed;
    key_lookup_type lookup_type;
};

struct key_type {
    const char *name;
    size_t def_datalen;
    unsigned flags;
    int (*vet_description)(const char *description);
    int (*preparse)(key_prep_payload *prep);
    void (*free_preparse)(key_prep_payload *prep);
    int (*instantiate)(key *k, key_prep_payload *prep);
    int (*update)(key *k, key_prep_payload *prep);
    int (*match_preparse)(key_match_data *match_data);
    void (*match_free)(key_match_data *match_data);
    void (*revoke)(key *k);
    void (*destroy)(key *k);
    void (*describe)(const key *k, seq_file *m);
    long (*read)(const key *k, char *buffer, size_t buflen);
    int (*request_key)(key *auth_key, void *aux);
    keyring_restriction *(*lookup_restriction)(const char *params);
    void *asym_query;
    void *asym_eds_op;
    void *asym_verify_signature;
    list_head link;
};
constexpr unsigned KEY_TYPE_NET_DOMAIN = 1u << 0;
constexpr unsigned KEY_TYPE_INSTANT_REAP = 1u << 1;

extern key_type key_type_keyring;
extern key_type key_type_dead;
extern key_type key_type_user;
extern key_type key_type_logon;

// Key references: the lowest bit marks possession.
inline key_ref_t make_key_ref(const key *k, bool possession)
{
    return reinterpret_cast<uintptr_t>(k) | (possession ? 1u : 0u);
}
inline key *key_ref_to_ptr(key_ref_t ref) { return reinterpret_cast<key *>(ref & ~uintptr_t{1}); }
inline bool is_key_possessed(key_ref_t ref) { return ref & 1u; }
inline bool key_ref_is_err(key_ref_t ref) { return IS_ERR(reinterpret_cast<void *>(ref)); }
inline long key_ref_err(key_ref_t ref) { return PTR_ERR(reinterpret_cast<void *>(ref)); }
inline key_ref_t key_ref_from_err(long err) { return reinterpret_cast<key_ref_t>(ERR_PTR<void>(err)); }

inline bool key_is_positive(const key *k) { return READ_ONCE(k->state) == KEY_IS_POSITIVE; }
inline bool key_is_negative(const key *k) { return READ_ONCE(k->state) < 0; }
inline key_serial_t key_serial(const key *k) { return k ? k->serial : 0; }

// Quota settings (/proc/sys/kernel/keys).
extern int key_quota_maxkeys;
extern int key_quota_maxbytes;
extern int key_quota_root_maxkeys;
extern int key_quota_root_maxbytes;
extern int key_gc_delay;
struct sysctl_entry;
extern const sysctl_entry keys_table[];

key *key_alloc(key_type *type, const char *desc, kuid_t uid, kgid_t gid, const credentials *cred, key_perm_t perm,
               unsigned long flags, keyring_restriction *restrict_link);
[[nodiscard]] int key_instantiate_and_link(key *k, const void *data, size_t datalen, key *keyring, key *authkey);
[[nodiscard]] int key_reject_and_link(key *k, unsigned timeout, unsigned error, key *keyring, key *authkey);
[[nodiscard]] int generic_key_instantiate(key *k, key_prep_payload *prep);
[[nodiscard]] int key_update(key_ref_t key_ref, const void *payload, size_t plen);
void key_revoke(key *k);
void key_invalidate(key *k);
void key_set_timeout(key *k, unsigned timeout);
[[nodiscard]] int key_payload_reserve(key *k, size_t datalen);
void key_put(key *k);
key *key_get(key *k);
key *__key_get(key *k);
key_ref_t key_create_or_update(key_ref_t keyring, const char *type, const char *description, const void *payload,
                               size_t plen, key_perm_t perm, unsigned long flags);
[[nodiscard]] int register_key_type(key_type *ktype);
void unregister_key_type(key_type *ktype);
key *key_lookup_serial(key_serial_t id);
key_type *key_type_find(const char *type);
void key_type_release(key_type *ktype);
key_owner *key_owner_get(kuid_t uid);
void key_owner_put(key_owner *owner);
void key_expiry_set(key *k, s64 expiry);

key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const credentials *cred, key_perm_t perm,
                   unsigned long flags, keyring_restriction *restrict_link, key *dest);
[[nodiscard]] int key_link(key *keyring, key *k);
[[nodiscard]] int key_unlink(key *keyring, key *k);
[[nodiscard]] int key_move(key *k, key *from_keyring, key *to_keyring, unsigned flags);
[[nodiscard]] int keyring_clear(key *keyring);
[[nodiscard]] int keyring_restrict(key_ref_t keyring, const char *type, const char *restriction);
key_ref_t keyring_search(key_ref_t keyring, key_type *type, const char *description, bool recurse);
key *keyring_find_by_name(const char *name, bool uid_keyring);
void key_domain_tag_put(key_domain_tag *tag);
void key_domain_tag_remove(key_domain_tag *tag);
void key_user_ns_release(user_namespace *ns);
constexpr unsigned KEYCTL_MOVE_EXCL = 0x01;

[[nodiscard]] int key_task_permission(key_ref_t key_ref, const credentials *cred, key_need_perm need_perm);
[[nodiscard]] int key_validate(const key *k);

// Special keyring numbers and lookup flags of lookup_user_key.
constexpr key_serial_t KEY_SPEC_THREAD_KEYRING = -1;
constexpr key_serial_t KEY_SPEC_PROCESS_KEYRING = -2;
constexpr key_serial_t KEY_SPEC_SESSION_KEYRING = -3;
constexpr key_serial_t KEY_SPEC_USER_KEYRING = -4;
constexpr key_serial_t KEY_SPEC_USER_SESSION_KEYRING = -5;
constexpr key_serial_t KEY_SPEC_GROUP_KEYRING = -6;
constexpr key_serial_t KEY_SPEC_REQKEY_AUTH_KEY = -7;
constexpr key_serial_t KEY_SPEC_REQUESTOR_KEYRING = -8;
constexpr unsigned long KEY_LOOKUP_CREATE = 0x01;
constexpr unsigned long KEY_LOOKUP_PARTIAL = 0x02;

key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, key_need_perm need_perm);
[[nodiscard]] int user_keyrings_get(key **user_keyring, key **user_session_keyring);
key *user_session_keyring_peek(const credentials *cred);
[[nodiscard]] int process_keyring_install(credentials *nw);
[[nodiscard]] int session_keyring_install(credentials *nw, key *keyring);
long session_keyring_join(const char *name);
[[nodiscard]] int wait_for_key_construction(key *k, bool intr);
void root_user_keyrings_init();

key *request_key_and_link(key_type *type, const char *description, key_domain_tag *domain_tag,
                          const void *callout_info, size_t callout_len, void *aux, key *dest_keyring,
                          unsigned long flags);
// Kernel requests: a positive key (the wait for its construction cannot be
// interrupted) or an error pointer. With callout data a missing key is built
// through the type's construct operation or /sbin/request-key.
key *request_key_tag(key_type *type, const char *description, key_domain_tag *domain_tag,
                     const char *callout_info);
key *request_key_with_auxdata(key_type *type, const char *description, key_domain_tag *domain_tag,
                              const void *callout_info, size_t callout_len, void *aux);
// A key the caller's keyrings already hold, found without blocking: never
// built, -ENOKEY when there is none; the reference carries no possession.
key *request_key_rcu(key_type *type, const char *description, key_domain_tag *domain_tag);

// The system calls (269, 270, 271).
long add_key_syscall(const char __user *type, const char __user *description, const void __user *payload,
                     size_t plen, key_serial_t ringid);
long request_key_syscall(const char __user *type, const char __user *description, const char __user *callout_info,
                         key_serial_t destringid);
long keyctl_syscall(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);

void key_start();
