// Per-user accounting records, one per real uid with live credentials,
// found through a 128-chain hash.
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>

// Shares one counted uid_accounting record among the holders of a uid. uid_struct_get_or_create
// returns the existing record with its count raised, or adds a new one, and uid_struct_put unlinks
// and frees it with the last reference. Lookup, insertion and release run with interrupts masked,
// which is what protects the chains.
constexpr unsigned int UIDHASH_SZ = 128;

static constinit hlist_head uidhash_table[UIDHASH_SZ] = {};
static constinit kmem_cache *uid_cachep;

constinit uid_accounting root_uid_accounting = {
    .usage = REFCOUNT_INIT(1),
    .processes = {1},
    .sigpending = {0},
    .fanotify_listeners = {0},
    .epoll_watches = {0},
    .mq_bytes = 0,
    .locked_shm = 0,
    .unix_inflight = 0,
    .pipe_bufs = {0},
    .uidhash_node = {},
    .uid = GLOBAL_ROOT_UID,
    .locked_vm = {0},
    .ratelimit = {{0}, 100, 100, 0, 0, 0, RATELIMIT_MSG_ON_RELEASE},
};

// Folds the higher bits into the low seven: uid 1000 gives 7 + 1000 = 1007, and 1007 & 127 picks
// chain 111.
static hlist_head *uidhashentry(kuid_t uid) { return &uidhash_table[((uid >> 7) + uid) & (UIDHASH_SZ - 1)]; }

// Interrupts masked.
static uid_accounting *uid_hash_find(kuid_t uid)
{
    for (hlist_node *n = uidhashentry(uid)->first; n; n = n->next) {
        uid_accounting *up = container_of(n, uid_accounting, uidhash_node);
        if (up->uid == uid) {
            refcount_inc(&up->usage);
            return up;
        }
    }
    return nullptr;
}

uid_accounting *uid_struct_lookup(kuid_t uid)
{
    irq_save_guard irq;
    return uid_hash_find(uid);
}

uid_accounting *uid_struct_get_or_create(kuid_t uid)
{
    uid_accounting *up = uid_struct_lookup(uid);
    if (up)
        return up;
    auto *nu = static_cast<uid_accounting *>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
    if (!nu)
        return nullptr;
    nu->uid = uid;
    refcount_set(&nu->usage, 1);
    ratelimit_state_init(&nu->ratelimit, 100, 100);
    ratelimit_set_flags(&nu->ratelimit, RATELIMIT_MSG_ON_RELEASE);
    {
        irq_save_guard irq;
        // Searched again because the allocation ran with interrupts enabled and another task may
        // have added the same uid meanwhile; the spare record is then freed.
        up = uid_hash_find(uid);
        if (!up) {
            hlist_add_head(&nu->uidhash_node, uidhashentry(uid));
            return nu;
        }
    }
    kmem_cache_free(uid_cachep, nu);
    return up;
}

void uid_struct_put(uid_accounting *up)
{
    if (!up)
        return;
    {
        irq_save_guard irq;
        // The count drops and the record leaves its chain in one masked section, so uid_hash_find
        // cannot revive a record whose count has reached 0.
        if (!refcount_dec_and_test(&up->usage))
            return;
        hlist_del_init(&up->uidhash_node);
    }
    // The root record is static and its usage never reaches 0 while
    // init_credentials holds it.
    kmem_cache_free(uid_cachep, up);
}

int uid_cache_init()
{
    uid_cachep = kmem_cache_create("uid_cache", sizeof(uid_accounting), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    if (!uid_cachep)
        return -ENOMEM;
    irq_save_guard irq;
    hlist_add_head(&root_uid_accounting.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
    return 0;
}
subsys_startup_call(uid_cache_init);
