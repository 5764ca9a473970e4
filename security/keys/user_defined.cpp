// The "user" and "logon" key types: an opaque blob of 1 to 32767 bytes;
// user space may read back a "user" key but never a "logon" one.
#include "internal.h"
#include <morvu/string.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>

// Holds the blob in one allocation behind an RCU head and its length. user_preparse checks and
// copies the data before any key is touched; instantiation or user_update then moves that copy
// into the key. Readers load the payload pointer without waiting for writers, so update and revoke
// publish the new pointer first and free the old blob after a grace period. Both key types share
// these methods and differ in the description check and the read method.
struct user_key_payload {
    rcu_callback_node rcu;
    u16 datalen;
    alignas(8) char data[];
};

// Fits the u16 datalen field.
constexpr size_t USER_KEY_MAX_DATALEN = 32767;

static void user_payload_free(user_key_payload *upayload)
{
    // Clears the blob before freeing it, since it may hold a secret.
    if (upayload)
        kfree_sensitive(upayload);
}

static void user_payload_free_rcu(rcu_callback_node *head)
{
    user_payload_free(container_of(head, user_key_payload, rcu));
}

static int user_preparse(key_prep_payload *prep)
{
    const size_t datalen = prep->datalen;
    if (datalen == 0 || datalen > USER_KEY_MAX_DATALEN || !prep->data)
        return -EINVAL;
    auto *upayload = static_cast<user_key_payload *>(kmalloc(sizeof(user_key_payload) + datalen, GFP_KERNEL));
    if (!upayload)
        return -ENOMEM;
    // Only the blob counts against the quota: 100 bytes of data are charged as 100, without the
    // header.
    prep->quotalen = datalen;
    prep->payload.data[0] = upayload;
    upayload->datalen = (u16)datalen;
    memcpy(upayload->data, prep->data, datalen);
    return 0;
}

static void user_free_preparse(key_prep_payload *prep)
{
    // The pointer is null here if user_update has taken the blob over.
    user_payload_free(static_cast<user_key_payload *>(prep->payload.data[0]));
}

static int user_update(key *k, key_prep_payload *prep)
{
    // Only a positive key has a blob to replace; otherwise the payload word is not treated as one.
    auto *zap = key_is_positive(k) ? static_cast<user_key_payload *>(k->payload.data[0]) : nullptr;
    // The one step that can fail comes first, so a refused quota change leaves the old payload and
    // expiry as they were.
    int ret = key_payload_reserve(k, prep->datalen);
    if (ret < 0)
        return ret;
    // An update makes the key permanent: the preparsed expiry is never.
    k->expiry = prep->expiry;
    __atomic_store_n(&k->payload.data[0], prep->payload.data[0], __ATOMIC_RELEASE);
    // The key owns the blob now; clearing the pointer keeps user_free_preparse from freeing it
    // too.
    prep->payload.data[0] = nullptr;
    if (zap)
        call_rcu(&zap->rcu, user_payload_free_rcu);
    return 0;
}

// Gives the quota back and unpublishes the blob before queueing it for freeing, so new readers get
// -EKEYREVOKED while those already copying can finish.
static void user_revoke(key *k)
{
    auto *upayload = static_cast<user_key_payload *>(k->payload.data[0]);
    (void)key_payload_reserve(k, 0);
    if (upayload) {
        __atomic_store_n(&k->payload.data[0], nullptr, __ATOMIC_RELEASE);
        call_rcu(&upayload->rcu, user_payload_free_rcu);
    }
}

// Frees without a grace period, unlike revoke, and finds null if the key was revoked before.
static void user_destroy(key *k)
{
    user_payload_free(static_cast<user_key_payload *>(k->payload.data[0]));
    k->payload.data[0] = nullptr;
}

static void user_describe(const key *k, seq_file *m)
{
    seq_puts(m, k->index_key.description);
    if (key_is_positive(k))
        seq_printf(m, ": %u", k->datalen);
}

// Returns the blob's full length even when the buffer is shorter or absent, so a caller can ask
// for the size first.
static long user_read(const key *k, char *buffer, size_t buflen)
{
    auto *upayload = static_cast<const user_key_payload *>(__atomic_load_n(&k->payload.data[0], __ATOMIC_ACQUIRE));
    if (!upayload)
        return -EKEYREVOKED;
    const long ret = upayload->datalen;
    if (buffer && buflen > 0)
        memcpy(buffer, upayload->data, min(buflen, (size_t)upayload->datalen));
    return ret;
}

// Requires a non-empty prefix before the first colon: "disk:root" and "disk:" pass, ":root" and
// "disk" do not.
static int logon_vet_description(const char *desc)
{
    const char *p = strchr(desc, ':');
    return (!p || p == desc) ? -EINVAL : 0;
}

constinit key_type key_type_user = {
    .name = "user",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = user_read,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = LIST_HEAD_INIT(key_type_user.link),
};

constinit key_type key_type_logon = {
    .name = "logon",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = logon_vet_description,
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = nullptr,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = LIST_HEAD_INIT(key_type_logon.link),
};
