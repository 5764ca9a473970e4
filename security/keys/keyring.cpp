// Keyrings: the index a key sits under, the keyring type, links and their
// restrictions, and the depth-limited search every lookup runs.
#include "internal.h"
#include <morvu/cred.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>
#include <morvu/name_compare.h>
#include <morvu/bug.h>
#include <morvu/seq_file.h>
#include <morvu/printk.h>
#include <morvu/uaccess.h>
#include <morvu/nsproxy.h>
#include <morvu/sched.h>
#include <net/net_namespace.h>

// Entries of the array are key pointers; bit 1 marks a keyring.
constexpr uintptr_t KEYRING_PTR_SUBTYPE = 2;

static inline bool keyring_ptr_is_keyring(const void *x) { return reinterpret_cast<uintptr_t>(x) & KEYRING_PTR_SUBTYPE; }
static inline key *keyring_ptr_to_key(const void *x)
{
    return reinterpret_cast<key *>(reinterpret_cast<uintptr_t>(x) & ~KEYRING_PTR_SUBTYPE);
}
static inline void *keyring_key_to_ptr(key *k)
{
    if (k->index_key.type == &key_type_keyring)
        return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(k) | KEYRING_PTR_SUBTYPE);
    return k;
}

// Serialises links of keyrings into keyrings, so cycle checks cannot race.
static constinit DEFINE_MUTEX(keyring_serialise_link_lock);
static constinit DECLARE_RWSEM(keyring_serialise_restrict_sem);
// Guards every user namespace's list of named keyrings.
static constinit spinlock_t keyring_name_lock = {0};

// One fold step of the index hash.
static inline u64 keyring_fold(u64 x, u32 y)
{
    const u64 p = (x >> 32) * y;
    const u64 q = (x & 0xffffffffu) * y;
    return q + ((p & 0xffffffffu) << 32) + (p >> 32);
}

// The index hash from the identities of the type and the domain tag and
// the description, before the fan-out's adjustment.
static __always_inline u32 index_hash_folded(uintptr_t type_id, uintptr_t tag_id, const char *desc, unsigned len)
{
    constexpr u32 mult = 9207;
    u64 acc = keyring_fold(type_id, len + 13u);
    acc = keyring_fold(acc, mult);
    acc = keyring_fold(acc, tag_id);
    acc = keyring_fold(acc, mult);
    const unsigned char *d = reinterpret_cast<const unsigned char *>(desc);
    // Words as they lie: the e500 loads a misaligned one in one access.
    for (unsigned n = len >> 2; n; n--, d += 4) {
        acc = keyring_fold(acc, be32_to_cpu(name_load32(d)));
        acc = keyring_fold(acc, mult);
    }
    // The tail word is padded with zero bytes.
    if (len & 3) {
        u32 piece;
        if (likely(len >= 4)) {
            // The last four bytes, overlapping the word before, shifted up:
            // no byte past the end is read.
            piece = be32_to_cpu(name_load32(reinterpret_cast<const unsigned char *>(desc) + len - 4))
                    << (8 * (-len & 3));
        } else {
            piece = (u32)d[0] << 24;
            if (len >= 2)
                piece |= (u32)d[1] << 16;
            if (len == 3)
                piece |= (u32)d[2] << 8;
        }
        acc = keyring_fold(acc, piece);
        acc = keyring_fold(acc, mult);
    }
    return (u32)acc ^ (u32)(acc >> 32);
}

// Keyrings and other keys are kept apart in the fan-out.
static __always_inline u32 index_hash_apart(u32 hash, bool is_keyring)
{
    if (is_keyring) {
        if (hash & ASSOC_ARRAY_FAN_MASK)
            hash = (hash * 17u) & ~(u32)ASSOC_ARRAY_FAN_MASK;
    } else if ((hash & ASSOC_ARRAY_FAN_MASK) == 0) {
        hash |= (hash >> 28) | 1u;
    }
    return hash;
}

u32 keyring_index_hash_of(uintptr_t type_id, uintptr_t tag_id, const char *desc, unsigned len, bool is_keyring)
{
    return index_hash_apart(index_hash_folded(type_id, tag_id, desc, len), is_keyring);
}

void keyring_index_hash(keyring_index *ik)
{
    const unsigned len = ik->desc_len;
    if (likely(len >= 2)) {
        // One halfword, in memory order as the array's chunk reads it.
        using u16_alias = u16 __attribute__((may_alias));
        *reinterpret_cast<u16_alias *>(ik->desc) =
            (u16)name_load16(reinterpret_cast<const unsigned char *>(ik->description));
    } else {
        ik->desc[0] = len ? ik->description[0] : 0;
        ik->desc[1] = 0;
    }
    if (!ik->domain_tag) {
        // Types scoped per network namespace take the caller's tag, so the
        // same description in two namespaces names two keys.
        if (ik->type->flags & KEY_TYPE_NET_DOMAIN)
            ik->domain_tag = get_current()->ns_proxy->net_ns->key_domain;
        else
            ik->domain_tag = &default_domain_tag;
    }
    const u32 folded = index_hash_folded(reinterpret_cast<uintptr_t>(ik->type),
                                         reinterpret_cast<uintptr_t>(ik->domain_tag), ik->description, len);
    // The type read again: no register holds it across the fold.
    ik->hash = index_hash_apart(folded, READ_ONCE(ik->type) == &key_type_keyring);
}

// Chunk k of an index key as the array sees it.
u32 keyring_index_chunk(const keyring_index *ik, int chunk)
{
    switch (chunk) {
    case 0:
        return ik->hash;
    case 1:
        return ik->x;
    case 2:
        return (u32)reinterpret_cast<uintptr_t>(ik->type);
    case 3:
        return (u32)reinterpret_cast<uintptr_t>(ik->domain_tag);
    default: {
        const unsigned len = ik->desc_len;
        const unsigned offset = 2 + 4u * (unsigned)(chunk - 4);
        if (len <= 2 || offset >= len)
            return 0;
        const u8 *d = reinterpret_cast<const u8 *>(ik->description) + offset;
        // A whole chunk in four byte loads; the last may be short.
        if (likely(offset + 4 <= len))
            return (u32)d[0] << 24 | (u32)d[1] << 16 | (u32)d[2] << 8 | d[3];
        u32 v = 0;
        for (unsigned i = offset; i < len; i++)
            v = v << 8 | *d++;
        return v;
    }
    }
}

static int keyring_index_chunks(const keyring_index *ik)
{
    return ik->desc_len <= 2 ? 4 : 4 + (int)((ik->desc_len - 2 + 3) / 4);
}

static u32 keyring_get_key_chunk(const void *data, int level)
{
    const keyring_index *ik = static_cast<const keyring_index *>(data);
    // The hash serves the first eight levels: nearly every lookup.
    if (likely(level < ASSOC_ARRAY_KEY_CHUNK_SIZE))
        return ik->hash;
    return keyring_index_chunk(ik, level / ASSOC_ARRAY_KEY_CHUNK_SIZE);
}

static u32 keyring_get_object_key_chunk(const void *object, int level)
{
    return keyring_get_key_chunk(&keyring_ptr_to_key(object)->index_key, level);
}

static __always_inline bool index_keys_equal(const keyring_index *a, const keyring_index *b)
{
    // Every index key is hashed before it meets the array, and equal keys
    // hash alike: most of a full node's leaves fail here, before memcmp.
    return a->hash == b->hash && a->type == b->type && a->domain_tag == b->domain_tag && a->desc_len == b->desc_len &&
           memcmp(a->description, b->description, a->desc_len) == 0;
}

static bool keyring_compare_object(const void *object, const void *data)
{
    return index_keys_equal(&keyring_ptr_to_key(object)->index_key, static_cast<const keyring_index *>(data));
}

// The first differing bit of the two chunk streams, so that the array's
// splits follow the chunks it reads.
static int keyring_diff_objects(const void *object, const void *data)
{
    const keyring_index *a = &keyring_ptr_to_key(object)->index_key;
    const keyring_index *b = static_cast<const keyring_index *>(data);
    const int n = max(keyring_index_chunks(a), keyring_index_chunks(b));
    for (int c = 0; c < n; c++) {
        const u32 d = keyring_index_chunk(a, c) ^ keyring_index_chunk(b, c);
        if (d)
            return c * 32 + __builtin_ctz(d);
    }
    return -1;
}

static void keyring_free_object(void *object) { key_put(keyring_ptr_to_key(object)); }

static constexpr assoc_array_ops keyring_assoc_array_ops = {
    .get_key_chunk = keyring_get_key_chunk,
    .get_object_key_chunk = keyring_get_object_key_chunk,
    .compare_object = keyring_compare_object,
    .diff_objects = keyring_diff_objects,
    .free_object = keyring_free_object,
};

// ---- the keyring type ----

static int keyring_preparse(key_prep_payload *prep) { return prep->datalen != 0 ? -EINVAL : 0; }
static void keyring_free_preparse(key_prep_payload *) {}

static int keyring_instantiate(key *keyring, key_prep_payload *)
{
    assoc_array_init(&keyring->keys);
    INIT_LIST_HEAD(&keyring->name_link);
    const char *d = keyring->index_key.description;
    if (d && d[0] != '.') {
        user_namespace *ns = current_cred()->user_ns;
        spin_lock(&keyring_name_lock);
        list_add_tail(&keyring->name_link, &ns->keyring_name_list);
        spin_unlock(&keyring_name_lock);
    }
    return 0;
}

static void keyring_revoke(key *keyring)
{
    assoc_array_edit *edit = assoc_array_clear_prepare(&keyring->keys, &keyring_assoc_array_ops);
    if (!IS_ERR(edit)) {
        if (edit)
            assoc_array_commit_edit(edit);
        (void)key_payload_reserve(keyring, 0);
    }
}

static void keyring_destroy(key *keyring)
{
    if (keyring->name_link.next && !list_empty(&keyring->name_link)) {
        spin_lock(&keyring_name_lock);
        list_del_init(&keyring->name_link);
        spin_unlock(&keyring_name_lock);
    }
    if (keyring->restrict_link) {
        keyring_restriction *r = keyring->restrict_link;
        key_put(r->restrict_key);
        kfree(r);
        keyring->restrict_link = nullptr;
    }
    assoc_array_dispose(&keyring->keys, &keyring_assoc_array_ops);
}

static void keyring_describe(const key *keyring, seq_file *m)
{
    const char *d = keyring->index_key.description;
    seq_puts(m, d ? d : "[anon]");
    if (key_is_positive(keyring)) {
        if (keyring->keys.nr_leaves_on_tree != 0)
            seq_printf(m, ": %lu", keyring->keys.nr_leaves_on_tree);
        else
            seq_puts(m, ": empty");
    }
}

struct keyring_read_ctx {
    key_serial_t *buffer;
    size_t buflen;
    size_t count;
};

static int keyring_read_iterator(const void *object, void *data)
{
    auto *ctx = static_cast<keyring_read_ctx *>(data);
    if (ctx->count >= ctx->buflen)
        return 1;
    const key *k = keyring_ptr_to_key(object);
    *ctx->buffer++ = k->serial;
    ctx->count += sizeof(key_serial_t);
    return 0;
}

// The buffer is kernel memory; the system call copies it out.
static long keyring_read(const key *keyring, char *buffer, size_t buflen)
{
    if (buflen & (sizeof(key_serial_t) - 1))
        return -EINVAL;
    const unsigned long nr = keyring->keys.nr_leaves_on_tree;
    if (buffer && buflen) {
        keyring_read_ctx ctx = {reinterpret_cast<key_serial_t *>(buffer), buflen, 0};
        (void)assoc_array_walk_leaves(&keyring->keys, keyring_read_iterator, &ctx);
    }
    return (long)(nr * sizeof(key_serial_t));
}

constinit key_type key_type_keyring = {
    .name = "keyring",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = keyring_preparse,
    .free_preparse = keyring_free_preparse,
    .instantiate = keyring_instantiate,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = keyring_revoke,
    .destroy = keyring_destroy,
    .describe = keyring_describe,
    .read = keyring_read,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = LIST_HEAD_INIT(key_type_keyring.link),
};

key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const credentials *cred, key_perm_t perm,
                   unsigned long flags, keyring_restriction *restrict_link, key *dest)
{
    key *keyring = key_alloc(&key_type_keyring, description, uid, gid, cred, perm, flags, restrict_link);
    if (IS_ERR(keyring))
        return keyring;
    int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
    if (ret < 0) {
        key_put(keyring);
        return ERR_PTR<key>(ret);
    }
    return keyring;
}

// ---- search ----

bool key_default_cmp(const key *k, const key_match_data *match_data)
{
    return strcmp(k->index_key.description, static_cast<const char *>(match_data->raw_data)) == 0;
}

static inline int keyring_search_check(const void *object, keyring_search_context *ctx, bool matched)
{
    const key *k = keyring_ptr_to_key(object);
    const unsigned long kflags = READ_ONCE(k->flags);
    const s16 state = __atomic_load_n(&k->state, __ATOMIC_ACQUIRE);

    if (k->index_key.type != ctx->index_key.type)
        return 0;
    if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
        if (kflags & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED))) {
            ctx->result = key_ref_from_err(-EKEYREVOKED);
            return ctx->skipped_ret;
        }
        if (k->expiry != KEY_EXPIRY_NEVER && ctx->now >= k->expiry) {
            if (!(ctx->flags & KEYRING_SEARCH_SKIP_EXPIRED))
                ctx->result = key_ref_from_err(-EKEYEXPIRED);
            return ctx->skipped_ret;
        }
    }
    if (!matched && !ctx->match_data.cmp(k, &ctx->match_data))
        return 0;
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
        !key_permits(make_key_ref(k, ctx->possessed), ctx->cred, KEY_PERM_SEARCH_BIT)) {
        ctx->result = key_ref_from_err(-EACCES);
        return ctx->skipped_ret;
    }
    if ((ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) && state < 0) {
        ctx->result = key_ref_from_err(state);
        return ctx->skipped_ret;
    }
    ctx->result = make_key_ref(k, ctx->possessed);
    return 1;
}

static int keyring_search_iterator(const void *object, void *iterator_data)
{
    return keyring_search_check(object, static_cast<keyring_search_context *>(iterator_data), false);
}

// A match among the keyring's own links: 1 found, 2 skipped, 0 none.
static __always_inline int search_keyring(key *keyring, keyring_search_context *ctx)
{
    if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_DIRECT) {
        const void *object = assoc_array_lookup(&keyring->keys, &keyring_assoc_array_ops, &ctx->index_key);
        if (!object)
            return 0;
        // The lookup compared type, tag and description already: the
        // default match would only repeat it.
        if ((ctx->iterator == keyring_search_iterator || ctx->iterator == keyring_search_default_iterator) &&
            ctx->match_data.cmp == key_default_cmp)
            return keyring_search_check(object, ctx, true);
        return ctx->iterator(object, ctx);
    }
    return assoc_array_walk_leaves(&keyring->keys, ctx->iterator, ctx);
}

struct nested_walk {
    keyring_search_context *ctx;
    key *stack[KEYRING_SEARCH_MAX_DEPTH + 1];
    int depth; // keyrings on the stack, the top one included
    bool too_deep;
    key *found_in;
};

static bool search_nested_at(key *keyring, nested_walk *w);

static int nested_iterator(const void *object, void *data)
{
    auto *w = static_cast<nested_walk *>(data);
    if (!keyring_ptr_is_keyring(object))
        return 0;
    key *child = keyring_ptr_to_key(object);
    if (w->depth > KEYRING_SEARCH_MAX_DEPTH) {
        if (w->ctx->flags & KEYRING_SEARCH_DETECT_TOO_DEEP) {
            w->ctx->result = key_ref_from_err(-ELOOP);
            w->too_deep = true;
            return 1;
        }
        return 2; // skip the remaining children of this keyring
    }
    if (!(w->ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
        !key_permits(make_key_ref(child, w->ctx->possessed), w->ctx->cred, KEY_PERM_SEARCH_BIT))
        return 0;
    return search_nested_at(child, w) ? 1 : 0;
}

static bool search_nested_at(key *keyring, nested_walk *w)
{
    keyring_search_context *ctx = w->ctx;
    if (READ_ONCE(keyring->flags) & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED)))
        return false;
    w->stack[w->depth++] = keyring;
    if (search_keyring(keyring, ctx) == 1) {
        w->found_in = keyring;
        return true;
    }
    if (ctx->flags & KEYRING_SEARCH_RECURSE) {
        // Keyrings' index hashes all end in a zero fan-out segment.
        const int r = assoc_array_walk_first_branch(&keyring->keys, nested_iterator, w);
        if (r == 1)
            return true;
    }
    w->depth--;
    return false;
}

static bool search_nested_keyrings(key *keyring, keyring_search_context *ctx)
{
    const unsigned f = ctx->flags & (KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_DO_STATE_CHECK);
    BUG_ON(f != KEYRING_SEARCH_NO_STATE_CHECK && f != KEYRING_SEARCH_DO_STATE_CHECK);

    if (ctx->index_key.description)
        keyring_index_hash(&ctx->index_key);

    if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE ||
        index_keys_equal(&keyring->index_key, &ctx->index_key)) {
        ctx->skipped_ret = 2;
        switch (ctx->iterator(keyring_key_to_ptr(keyring), ctx)) {
        case 1:
            goto found;
        case 2:
            return false;
        default:
            break;
        }
    }
    ctx->skipped_ret = 0;
    // The top keyring's own links first, with no walk set up for them.
    if (READ_ONCE(keyring->flags) & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED)))
        return false;
    if (search_keyring(keyring, ctx) != 1) {
        if (!(ctx->flags & KEYRING_SEARCH_RECURSE))
            return false;
        // Then the keyrings linked below it, depth first. Only the
        // bookkeeping is cleared: the stack fills as it descends.
        nested_walk w;
        w.ctx = ctx;
        w.stack[0] = keyring;
        w.depth = 1;
        w.too_deep = false;
        w.found_in = nullptr;
        // Keyrings' index hashes all end in a zero fan-out segment.
        if (assoc_array_walk_first_branch(&keyring->keys, nested_iterator, &w) != 1 || w.too_deep)
            return false;
        if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) {
            key_ref_to_ptr(ctx->result)->last_used_at = ctx->now;
            for (int i = 0; i < w.depth; i++)
                w.stack[i]->last_used_at = ctx->now;
        }
        return true;
    }
found:
    if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) {
        key_ref_to_ptr(ctx->result)->last_used_at = ctx->now;
        keyring->last_used_at = ctx->now;
    }
    return true;
}

key_ref_t keyring_search_ctx_run(key_ref_t keyring_ref, keyring_search_context *ctx)
{
    key *keyring = key_ref_to_ptr(keyring_ref);
    ctx->possessed = is_key_possessed(keyring_ref);
    if (keyring->index_key.type != &key_type_keyring)
        return key_ref_from_err(-ENOTDIR);
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) && !key_permits(keyring_ref, ctx->cred, KEY_PERM_SEARCH_BIT))
        return key_ref_from_err(-EACCES);
    ctx->result = key_ref_from_err(-EAGAIN);
    ctx->now = key_now();
    rcu_read_lock();
    if (search_nested_keyrings(keyring, ctx))
        __key_get(key_ref_to_ptr(ctx->result));
    rcu_read_unlock();
    return ctx->result;
}

key_ref_t keyring_search(key_ref_t keyring, key_type *type, const char *description, bool recurse)
{
    // Every member set here or by the run (the hash and the two short
    // description bytes by keyring_index_hash): no clearing of the whole.
    keyring_search_context ctx;
    ctx.index_key.x = 0;
    ctx.index_key.type = type;
    ctx.index_key.domain_tag = nullptr;
    ctx.index_key.description = description;
    ctx.index_key.desc_len = (u16)strlen(description);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = description;
    ctx.match_data.preparsed = nullptr;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.iterator = keyring_search_iterator;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | (recurse ? KEYRING_SEARCH_RECURSE : 0);
    ctx.skipped_ret = 0;
    ctx.possessed = false;
    ctx.result = 0;
    ctx.now = 0;
    if (type->match_preparse) {
        int ret = type->match_preparse(&ctx.match_data);
        if (ret < 0)
            return key_ref_from_err(ret);
    }
    key_ref_t k = keyring_search_ctx_run(keyring, &ctx);
    if (type->match_free)
        type->match_free(&ctx.match_data);
    return k;
}

// The search other parts run with their own contexts; exposed with the
// default iterator.
int keyring_search_default_iterator(const void *object, void *data) { return keyring_search_iterator(object, data); }

key_ref_t keyring_find_for_update(key_ref_t keyring_ref, const keyring_index *index_key)
{
    key *keyring = key_ref_to_ptr(keyring_ref);
    const void *object = assoc_array_lookup(&keyring->keys, &keyring_assoc_array_ops, index_key);
    if (!object)
        return 0;
    key *k = keyring_ptr_to_key(object);
    if (k->flags & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED)))
        return 0;
    __key_get(k);
    return make_key_ref(k, is_key_possessed(keyring_ref));
}

// A keyring the caller's credentials hold themselves is possessed.
static bool keyring_held_directly(const key *keyring)
{
    const credentials *c = current_cred();
    return keyring == c->session_keyring || keyring == c->process_keyring || keyring == c->thread_keyring;
}

key *keyring_find_by_name(const char *name, bool uid_keyring)
{
    if (!name)
        return ERR_PTR<key>(-EINVAL);
    const user_namespace *ns = current_cred()->user_ns;
    key *found = ERR_PTR<key>(-ENOKEY);
    spin_lock(&keyring_name_lock);
    key *keyring;
    list_for_each_entry(keyring, &ns->keyring_name_list, name_link) {
        if (!kuid_has_mapping(ns, keyring->uid))
            continue;
        if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
            continue;
        if (strcmp(keyring->index_key.description, name) != 0)
            continue;
        if (uid_keyring) {
            if (!test_bit(KEY_FLAG_UID_KEYRING, &keyring->flags))
                continue;
        } else if (key_task_permission(make_key_ref(keyring, keyring_held_directly(keyring)), current_cred(),
                                       KEY_NEED_SEARCH) < 0) {
            continue;
        }
        if (!refcount_inc_not_zero(&keyring->usage))
            continue;
        keyring->last_used_at = key_now();
        found = keyring;
        break;
    }
    spin_unlock(&keyring_name_lock);
    return found;
}

// ---- links ----

// Cycle check: a search of the linked keyring for the target keyring.
static int keyring_detect_cycle_iterator(const void *object, void *iterator_data)
{
    auto *ctx = static_cast<keyring_search_context *>(iterator_data);
    const key *k = keyring_ptr_to_key(object);
    if (k != ctx->match_data.raw_data)
        return 0;
    ctx->result = key_ref_from_err(-EDEADLK);
    return 1;
}

int keyring_link_check_cycle(key *keyring, const key *k)
{
    keyring_search_context ctx = {};
    ctx.index_key = keyring->index_key;
    ctx.match_data.raw_data = keyring;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.iterator = keyring_detect_cycle_iterator;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME | KEYRING_SEARCH_NO_CHECK_PERM |
                KEYRING_SEARCH_DETECT_TOO_DEEP | KEYRING_SEARCH_RECURSE;
    ctx.result = key_ref_from_err(-EAGAIN);
    rcu_read_lock();
    search_nested_keyrings(const_cast<key *>(k), &ctx);
    rcu_read_unlock();
    return ctx.result == key_ref_from_err(-EAGAIN) ? 0 : (int)key_ref_err(ctx.result);
}

int keyring_link_lock(key *keyring, const keyring_index *index_key)
{
    if (keyring->index_key.type != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    if (index_key->type == &key_type_keyring)
        mutex_lock(&keyring_serialise_link_lock);
    return 0;
}

int keyring_link_begin(key *keyring, const keyring_index *index_key, assoc_array_edit **_edit)
{
    if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
        return -EKEYREVOKED;
    assoc_array_edit *edit = assoc_array_insert_prepare(&keyring->keys, &keyring_assoc_array_ops, index_key, nullptr);
    if (IS_ERR(edit))
        return (int)PTR_ERR(edit);
    // A new link costs four bytes; a replaced one nothing.
    if (!edit->dead_leaf) {
        int ret = key_payload_reserve(keyring, keyring->datalen + sizeof(key_serial_t));
        if (ret < 0) {
            assoc_array_discard_edit(edit);
            return ret;
        }
    }
    *_edit = edit;
    return 0;
}

void keyring_link_commit(key *, key *k, assoc_array_edit **_edit)
{
    __key_get(k);
    assoc_array_edit_set_leaf(*_edit, keyring_key_to_ptr(k));
    assoc_array_commit_edit(*_edit);
    *_edit = nullptr;
}

void keyring_link_end(key *keyring, const keyring_index *index_key, assoc_array_edit *edit)
{
    if (edit) {
        if (!edit->dead_leaf)
            (void)key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t));
        assoc_array_discard_edit(edit);
    }
    if (index_key->type == &key_type_keyring)
        mutex_unlock(&keyring_serialise_link_lock);
    up_write(&keyring->sem);
}

static int keyring_restriction_check(key *keyring, const key *k)
{
    keyring_restriction *r = keyring->restrict_link;
    if (!r || !r->check)
        return 0;
    return r->check(keyring, k->index_key.type, &k->payload, r->restrict_key);
}

int key_link(key *keyring, key *k)
{
    assoc_array_edit *edit = nullptr;
    int ret = keyring_link_lock(keyring, &k->index_key);
    if (ret < 0)
        return ret;
    ret = keyring_link_begin(keyring, &k->index_key, &edit);
    if (ret == 0)
        ret = keyring_restriction_check(keyring, k);
    if (ret == 0 && k->index_key.type == &key_type_keyring)
        ret = keyring_link_check_cycle(keyring, k);
    if (ret == 0)
        keyring_link_commit(keyring, k, &edit);
    keyring_link_end(keyring, &k->index_key, edit);
    return ret;
}

int key_unlink(key *keyring, key *k)
{
    if (keyring->index_key.type != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    assoc_array_edit *edit = assoc_array_remove_prepare(&keyring->keys, &keyring_assoc_array_ops, &k->index_key);
    int ret = 0;
    if (IS_ERR(edit)) {
        ret = (int)PTR_ERR(edit);
    } else if (!edit) {
        ret = -ENOENT;
    } else {
        assoc_array_commit_edit(edit);
        (void)key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t));
    }
    up_write(&keyring->sem);
    return ret;
}

int key_move(key *k, key *from_keyring, key *to_keyring, unsigned flags)
{
    if (from_keyring == to_keyring)
        return 0;
    if (from_keyring->index_key.type != &key_type_keyring || to_keyring->index_key.type != &key_type_keyring)
        return -ENOTDIR;
    key *first = from_keyring < to_keyring ? from_keyring : to_keyring;
    key *second = first == from_keyring ? to_keyring : from_keyring;
    down_write(&first->sem);
    down_write(&second->sem);
    const bool is_keyring = k->index_key.type == &key_type_keyring;
    if (is_keyring)
        mutex_lock(&keyring_serialise_link_lock);

    assoc_array_edit *from_edit = nullptr, *to_edit = nullptr;
    int ret;
    from_edit = assoc_array_remove_prepare(&from_keyring->keys, &keyring_assoc_array_ops, &k->index_key);
    if (IS_ERR(from_edit)) {
        ret = (int)PTR_ERR(from_edit);
        from_edit = nullptr;
        goto out;
    }
    if (!from_edit) {
        ret = -ENOENT;
        goto out;
    }
    ret = keyring_link_begin(to_keyring, &k->index_key, &to_edit);
    if (ret < 0)
        goto out;
    if ((flags & KEYCTL_MOVE_EXCL) && to_edit->dead_leaf) {
        ret = -EEXIST;
        goto out;
    }
    ret = keyring_restriction_check(to_keyring, k);
    if (ret == 0 && is_keyring)
        ret = keyring_link_check_cycle(to_keyring, k);
    if (ret < 0)
        goto out;
    assoc_array_commit_edit(from_edit);
    from_edit = nullptr;
    (void)key_payload_reserve(from_keyring, from_keyring->datalen - sizeof(key_serial_t));
    keyring_link_commit(to_keyring, k, &to_edit);
out:
    if (to_edit) {
        if (!to_edit->dead_leaf)
            (void)key_payload_reserve(to_keyring, to_keyring->datalen - sizeof(key_serial_t));
        assoc_array_discard_edit(to_edit);
    }
    if (from_edit)
        assoc_array_discard_edit(from_edit);
    if (is_keyring)
        mutex_unlock(&keyring_serialise_link_lock);
    up_write(&second->sem);
    up_write(&first->sem);
    return ret;
}

int keyring_clear(key *keyring)
{
    if (keyring->index_key.type != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    assoc_array_edit *edit = assoc_array_clear_prepare(&keyring->keys, &keyring_assoc_array_ops);
    int ret = 0;
    if (IS_ERR(edit)) {
        ret = (int)PTR_ERR(edit);
    } else {
        if (edit)
            assoc_array_commit_edit(edit);
        (void)key_payload_reserve(keyring, 0);
    }
    up_write(&keyring->sem);
    return ret;
}

// ---- restrictions ----

static int restrict_link_reject(key *, const key_type *, const key_payload *, key *) { return -EPERM; }

bool keyring_restriction_of(const key *keyring, const key_type *type)
{
    return keyring->restrict_link && keyring->restrict_link->keytype == type;
}

static bool keyring_restriction_loops(const key *keyring, keyring_restriction *r)
{
    const key *k = r->restrict_key;
    while (k && k->index_key.type == &key_type_keyring) {
        if (k == keyring)
            return true;
        if (!k->restrict_link)
            break;
        k = k->restrict_link->restrict_key;
    }
    return false;
}

int keyring_restrict(key_ref_t keyring_ref, const char *type, const char *restriction)
{
    key *keyring = key_ref_to_ptr(keyring_ref);
    if (keyring->index_key.type != &key_type_keyring)
        return -ENOTDIR;
    keyring_restriction *r;
    key_type *restrict_type = nullptr;
    if (!type) {
        r = static_cast<keyring_restriction *>(kzalloc(sizeof(*r), GFP_KERNEL));
        if (!r)
            return -ENOMEM;
        r->check = restrict_link_reject;
    } else {
        restrict_type = key_type_find(type);
        if (IS_ERR(restrict_type))
            return -ENOKEY;
        if (!restrict_type->lookup_restriction) {
            key_type_release(restrict_type);
            return -ENOENT;
        }
        r = restrict_type->lookup_restriction(restriction);
        if (IS_ERR(r)) {
            key_type_release(restrict_type);
            return (int)PTR_ERR(r);
        }
    }

    int ret = 0;
    down_write(&keyring->sem);
    down_write(&keyring_serialise_restrict_sem);
    if (keyring->restrict_link)
        ret = -EEXIST;
    else if (keyring_restriction_loops(keyring, r))
        ret = -EDEADLK;
    else
        keyring->restrict_link = r;
    up_write(&keyring_serialise_restrict_sem);
    up_write(&keyring->sem);

    if (ret < 0) {
        key_put(r->restrict_key);
        kfree(r);
    }
    if (restrict_type)
        key_type_release(restrict_type);
    return ret;
}

void keyring_restriction_drop_type(key *keyring, key_type *dead_type)
{
    if (!keyring_restriction_of(keyring, dead_type))
        return;
    down_write(&keyring->sem);
    keyring_restriction *r = keyring->restrict_link;
    r->check = restrict_link_reject;
    key_put(r->restrict_key);
    r->restrict_key = nullptr;
    r->keytype = nullptr;
    up_write(&keyring->sem);
}

// ---- collector support ----

struct gc_probe {
    s64 limit;
};

static int keyring_gc_select_iterator(const void *object, void *data)
{
    const key *k = keyring_ptr_to_key(object);
    return key_is_dead(k, static_cast<gc_probe *>(data)->limit) ? 1 : 0;
}

static bool keyring_gc_keep(void *object, void *data)
{
    key *k = keyring_ptr_to_key(object);
    if (key_is_dead(k, static_cast<gc_probe *>(data)->limit))
        return false;
    __key_get(k);
    return true;
}

void keyring_gc_links(key *keyring, s64 now)
{
    if (keyring->flags & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED)))
        return;
    gc_probe probe = {now};
    rcu_read_lock();
    const int dead = assoc_array_walk_leaves(&keyring->keys, keyring_gc_select_iterator, &probe);
    rcu_read_unlock();
    if (!dead)
        return;
    down_write(&keyring->sem);
    const unsigned long before = keyring->keys.nr_leaves_on_tree;
    if (assoc_array_collect_garbage(&keyring->keys, &keyring_assoc_array_ops, keyring_gc_keep, &probe) == 0) {
        const unsigned long removed = before - keyring->keys.nr_leaves_on_tree;
        (void)key_payload_reserve(keyring, keyring->datalen - removed * sizeof(key_serial_t));
    }
    up_write(&keyring->sem);
}

// ---- domain tags ----

void key_domain_tag_put(key_domain_tag *tag)
{
    if (tag && tag != &default_domain_tag && refcount_dec_and_test(&tag->usage))
        kfree(tag);
}

void key_user_ns_release(user_namespace *ns)
{
    // The keyrings stay linked to one another; destroying each unlinks it.
    spin_lock(&keyring_name_lock);
    list_del_init(&ns->keyring_name_list);
    spin_unlock(&keyring_name_lock);
    key_put(ns->user_keyring_register);
    ns->user_keyring_register = nullptr;
}

void key_domain_tag_remove(key_domain_tag *tag)
{
    tag->removed = true;
    if (refcount_read(&tag->usage) > 1)
        key_gc_schedule_links();
    key_domain_tag_put(tag);
}
