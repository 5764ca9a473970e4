// Authorisation keys: each lets the program building one key act on it and
// search the keyrings of the process that asked for it.
#include "internal.h"
#include <morvu/cred.h>
#include <morvu/mm_util.h>
#include <morvu/pid.h>
#include <morvu/rcupdate.h>
#include <morvu/rwsem.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

// Ties a key under construction to a record of who asked for it, the callout data and the
// destination keyring. request_key_auth_create fills the record and stores it as the payload of a
// new key, named by the target's serial in hex, and request_key_auth_find looks that name up in
// the caller's keyrings. Revoking or destroying the key detaches the record, which is freed only
// after an RCU grace period, so readers must load the pointer once and expect null.
static void request_key_auth_record_free(request_key_auth_record *rka)
{
    if (!rka)
        return;
    key_put(rka->target_key);
    key_put(rka->dest_keyring);
    if (rka->cred)
        put_cred(rka->cred);
    kfree(rka->callout_info);
    kfree(rka);
}

static void request_key_auth_rcu_free(rcu_callback_node *head)
{
    request_key_auth_record_free(container_of(head, request_key_auth_record, rcu));
}

// Nothing to parse: request_key_auth_create passes a finished record as the data.
static int request_key_auth_preparse(key_prep_payload *) { return 0; }
static void request_key_auth_free_preparse(key_prep_payload *) {}

static int request_key_auth_instantiate(key *k, key_prep_payload *prep)
{
    // Stores the record itself, not a copy, so from here on the key owns it. The release pairs
    // with the acquire loads of the readers, which thus see a fully filled record.
    __atomic_store_n(&k->payload.data[0], const_cast<void *>(prep->data), __ATOMIC_RELEASE);
    return 0;
}

static void request_key_auth_describe(const key *k, seq_file *m)
{
    auto *rka = static_cast<const request_key_auth_record *>(__atomic_load_n(&k->payload.data[0], __ATOMIC_ACQUIRE));
    seq_puts(m, "key:");
    seq_puts(m, k->index_key.description);
    if (key_is_positive(k) && rka)
        seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

// Returns the full callout length however little fits: with 40 bytes of data and a 16-byte buffer,
// 16 are copied and 40 is returned.
static long request_key_auth_read(const key *k, char *buffer, size_t buflen)
{
    auto *rka = static_cast<const request_key_auth_record *>(__atomic_load_n(&k->payload.data[0], __ATOMIC_ACQUIRE));
    if (!rka)
        return -EKEYREVOKED;
    const size_t datalen = rka->callout_len;
    if (buffer && buflen > 0)
        memcpy(buffer, rka->callout_info, buflen < datalen ? buflen : datalen);
    return (long)datalen;
}

static void request_key_auth_detach(key *k)
{
    // The exchange hands the record to one caller only, so a key revoked first and destroyed later
    // frees it once.
    auto *rka = static_cast<request_key_auth_record *>(__atomic_exchange_n(&k->payload.data[0], nullptr,
                                                                            __ATOMIC_ACQ_REL));
    if (rka)
        call_rcu(&rka->rcu, request_key_auth_rcu_free);
}

static void request_key_auth_revoke(key *k) { request_key_auth_detach(k); }
static void request_key_auth_destroy(key *k) { request_key_auth_detach(k); }

constinit key_type key_type_request_key_auth = {
    .name = ".request_key_auth",
    .def_datalen = sizeof(request_key_auth_record),
    .flags = 0,
    .vet_description = nullptr,
    .preparse = request_key_auth_preparse,
    .free_preparse = request_key_auth_free_preparse,
    .instantiate = request_key_auth_instantiate,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = request_key_auth_revoke,
    .destroy = request_key_auth_destroy,
    .describe = request_key_auth_describe,
    .read = request_key_auth_read,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = LIST_HEAD_INIT(key_type_request_key_auth.link),
};

// Returns an instantiated authorisation key with one reference for the caller, or an error
// pointer. The record holds its own references to the target, the destination and the requester's
// credentials.
key *request_key_auth_create(key *target, const char *op, const void *callout_info, size_t callout_len,
                             key *dest_keyring)
{
    auto *rka = static_cast<request_key_auth_record *>(kzalloc(sizeof(request_key_auth_record), GFP_KERNEL));
    if (!rka)
        return ERR_PTR<key>(-ENOMEM);
    rka->callout_info = kmemdup(callout_info, callout_len, GFP_KERNEL);
    // A null copy is an error only when there was something to copy.
    if (!rka->callout_info && callout_len) {
        kfree(rka);
        return ERR_PTR<key>(-ENOMEM);
    }
    rka->callout_len = callout_len;
    (void)strscpy(rka->op, op, sizeof(rka->op)); // operation names are short

    const credentials *cred = current_cred();
    if (cred->request_key_auth) {
        // Servicing another request: keep the original requester.
        key *auth = cred->request_key_auth;
        // The semaphore keeps the outer record in place until its credentials have been
        // referenced. If the outer key was revoked meanwhile, there is no requester left to act
        // for and the request fails.
        down_read(&auth->sem);
        auto *irka = static_cast<request_key_auth_record *>(auth->payload.data[0]);
        if (test_bit(KEY_FLAG_REVOKED, &auth->flags) || !irka) {
            up_read(&auth->sem);
            kfree(rka->callout_info);
            kfree(rka);
            return ERR_PTR<key>(-EKEYREVOKED);
        }
        // Copied from record to record, so in a chain where A's request leads to B's and B's to
        // C's, every record names A.
        rka->cred = get_cred(irka->cred);
        rka->pid = irka->pid;
        up_read(&auth->sem);
    } else {
        rka->cred = get_cred(cred);
        rka->pid = task_tgid_vnr(get_current());
    }
    rka->target_key = key_get(target);
    rka->dest_keyring = key_get(dest_keyring);

    char desc[20];
    // Must be formatted just as in request_key_auth_find: serial 1000 becomes "3e8" in both.
    snprintf(desc, sizeof(desc), "%x", (unsigned)target->serial);
    // The key belongs to the current process's ids, even when the record names an earlier
    // requester.
    key *authkey = key_alloc(&key_type_request_key_auth, desc, cred->fsuid, cred->fsgid, cred,
                             KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_LINK | KEY_USR_VIEW,
                             KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    if (IS_ERR(authkey)) {
        request_key_auth_record_free(rka);
        return authkey;
    }
    // The length is 0 because the data is the record pointer itself.
    int ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
    if (ret < 0) {
        // Instantiation may fail before or after the payload was stored. If it was stored,
        // dropping the key frees the record; otherwise it is freed here. The test must come before
        // key_put, which may free authkey.
        const bool taken = authkey->payload.data[0] == rka;
        key_put(authkey);
        if (!taken)
            request_key_auth_record_free(rka);
        return ERR_PTR<key>(ret);
    }
    return authkey;
}

// Finds the caller's authority over the key with this serial, following nested keyrings. The
// caller owns a reference to the result.
key *request_key_auth_find(key_serial_t target_id)
{
    char description[16];
    snprintf(description, sizeof(description), "%x", (unsigned)target_id);
    keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_request_key_auth;
    ctx.index_key.description = description;
    ctx.index_key.desc_len = (u16)strlen(description);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = description;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.iterator = keyring_search_default_iterator;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
    key_ref_t ref = process_keyrings_search(&ctx);
    if (key_ref_is_err(ref))
        return ERR_PTR<key>(key_ref_err(ref) == -EAGAIN ? -ENOKEY : key_ref_err(ref));
    key *authkey = key_ref_to_ptr(ref);
    // A revoked key no longer grants anything, so it is reported as such and its reference
    // dropped.
    if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
        key_put(authkey);
        return ERR_PTR<key>(-EKEYREVOKED);
    }
    return authkey;
}
