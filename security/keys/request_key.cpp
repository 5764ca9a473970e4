// Key requests: search the caller's keyrings, and when nothing usable is
// there and the caller gave callout data, build the key through a program
// in user space that holds an authorisation key for it.
#include "internal.h"
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/printk.h>
#include <morvu/rwsem.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/umh.h>

// A construction that failed is remembered this long so that requests
// within it fail at once.
constexpr unsigned KEY_NEGATIVE_TIMEOUT = 60;

// Settles the authorisation key once the construction has its result. On failure the target is
// rejected through authkey and the stored code is ENOKEY whatever the cause: an -ENOMEM from the
// upcall still leaves a key that answers ENOKEY for 60 seconds. With no record there is no target
// to reject, so only authkey itself is invalidated.
void complete_request_key(key *authkey, int error)
{
    auto *rka = static_cast<request_key_auth_record *>(__atomic_load_n(&authkey->payload.data[0], __ATOMIC_ACQUIRE));
    if (error < 0) {
        if (rka)
            (void)key_reject_and_link(rka->target_key, KEY_NEGATIVE_TIMEOUT, ENOKEY, nullptr, authkey);
        else
            key_invalidate(authkey);
    } else {
        // Success ends the authority at once: revoking authkey also detaches its record and the
        // references that record holds.
        key_revoke(authkey);
    }
}

// Runs in the helper process before the program starts. It puts the keyring made by
// request_key_upcall into the new credentials, which is how the program comes to possess authkey.
static int request_key_umh_init(umh_request *info, credentials *nw)
{
    return session_keyring_install(nw, static_cast<key *>(info->data));
}

// Drops the reference taken by key_get(session) when the helper was set up.
static void request_key_umh_cleanup(umh_request *info) { key_put(static_cast<key *>(info->data)); }

// Default actor of construct_key: runs /sbin/request-key with a fresh session keyring holding
// authkey, waits for it to exit, and judges the result by the state of the target. Every exit
// passes through done, so authkey is always settled by complete_request_key.
int request_key_upcall(key *authkey, void *)
{
    auto *rka = static_cast<request_key_auth_record *>(__atomic_load_n(&authkey->payload.data[0], __ATOMIC_ACQUIRE));
    // The requester: for a request made while building another key, the
    // one that started the chain.
    const credentials *cred = rka ? rka->cred : current_cred();
    // The record pointer is null once authkey has been revoked; then there is no target and the
    // preset -EKEYREVOKED is the result.
    key *target = rka ? rka->target_key : nullptr;
    key *user_session = nullptr, *session = nullptr;
    int ret = -EKEYREVOKED;
    if (!target)
        goto done;
    ret = user_keyrings_get(nullptr, &user_session);
    if (ret < 0)
        goto done;
    {
        // The longest name is "_req." plus ten digits and the terminator, 16 bytes.
        char desc[20];
        snprintf(desc, sizeof(desc), "_req.%u", (unsigned)target->serial);
        // Owned by the requester's ids, not those of the helper. The overrun flag lets the request
        // go on when that user's key quota is already used up.
        session = keyring_alloc(desc, cred->fsuid, cred->fsgid, cred, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
                                KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
        if (IS_ERR(session)) {
            ret = (int)PTR_ERR(session);
            // The exit path hands session to key_put, so an error pointer must not stay in it.
            session = nullptr;
            goto done;
        }
        ret = key_link(session, authkey);
        if (ret < 0)
            goto done;

        // Twelve bytes hold the longest int, "-2147483648", with its terminator.
        char key_str[12], uid_str[12], gid_str[12], ring_str[3][12];
        snprintf(key_str, sizeof(key_str), "%d", target->serial);
        snprintf(uid_str, sizeof(uid_str), "%d", (int)from_kuid(&init_user_ns, cred->fsuid));
        snprintf(gid_str, sizeof(gid_str), "%d", (int)from_kgid(&init_user_ns, cred->fsgid));
        // A keyring the requester does not have is passed as serial 0.
        snprintf(ring_str[0], sizeof(ring_str[0]), "%d", cred->thread_keyring ? cred->thread_keyring->serial : 0);
        snprintf(ring_str[1], sizeof(ring_str[1]), "%d", cred->process_keyring ? cred->process_keyring->serial : 0);
        const key *ses = cred->session_keyring ? cred->session_keyring : user_session;
        snprintf(ring_str[2], sizeof(ring_str[2]), "%d", ses->serial);
        char prog[] = "/sbin/request-key", op[] = "create";
        // For target 57, uid and gid 1000, no thread or process keyring and session keyring 91,
        // the program is run as: /sbin/request-key create 57 1000 1000 0 0 91.
        char *argv[] = {prog, op, key_str, uid_str, gid_str, ring_str[0], ring_str[1], ring_str[2], nullptr};
        char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
        char *envp[] = {home, path, nullptr};

        // The helper gets a session reference of its own, given back by request_key_umh_cleanup;
        // the local one is dropped at done.
        umh_request *info = call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL, request_key_umh_init,
                                                      request_key_umh_cleanup, key_get(session));
        // Without an info the cleanup hook never runs, so its reference is dropped here by hand.
        if (!info) {
            key_put(session);
            ret = -ENOMEM;
            goto done;
        }
        // Waits until the program has exited. If it could be run, the request succeeds only when
        // the target is no longer marked as under construction and also validates; a program that
        // exits without instantiating the key gives -ENOKEY.
        ret = call_usermodehelper_exec(info, UMH_WAIT_PROC);
        // The program's exit status does not matter, only what it did.
        if (ret >= 0)
            ret = test_bit(KEY_FLAG_USER_CONSTRUCT, &target->flags) || key_validate(target) < 0 ? -ENOKEY : 0;
    }
done:
    // Either pointer may still be null here, after an early exit.
    key_put(session);
    key_put(user_session);
    complete_request_key(authkey, ret);
    return ret;
}

// The keyring a newly built key goes into, by the caller's default.
static int construct_get_dest_keyring(key **_dest_keyring)
{
    key *dest = *_dest_keyring;
    // A keyring named by the caller is taken as it is, with only a reference added so that both
    // cases leave the caller one to drop.
    if (dest) {
        __key_get(dest);
        return 0;
    }
    const credentials *cred = current_cred();
    bool from_auth = false;
    int ret;
    // The setting picks where the search starts, and a missing keyring falls through to the next
    // choice. With 1, no thread keyring and an existing process keyring, the process keyring is
    // used; case 5 ends the chain. Case 4 stands apart and is never reached by falling through.
    switch (cred->jit_keyring) {
    case 0:
    case 7:
        if (cred->request_key_auth) {
            key *authkey = cred->request_key_auth;
            // The revoked flag, the record and its destination are read under one hold of the
            // semaphore, and the reference is taken before letting go, since the record may
            // disappear with a later revocation.
            down_read(&authkey->sem);
            auto *rka = static_cast<request_key_auth_record *>(authkey->payload.data[0]);
            if (!test_bit(KEY_FLAG_REVOKED, &authkey->flags) && rka && rka->dest_keyring) {
                dest = key_get(rka->dest_keyring);
                from_auth = true;
            }
            up_read(&authkey->sem);
            if (dest)
                break;
        }
        [[fallthrough]];
    case 1:
        dest = key_get(cred->thread_keyring);
        if (dest)
            break;
        [[fallthrough]];
    case 2:
        dest = key_get(cred->process_keyring);
        if (dest)
            break;
        [[fallthrough]];
    case 3:
        dest = key_get(cred->session_keyring);
        if (dest)
            break;
        [[fallthrough]];
    case 5:
        ret = user_keyrings_get(nullptr, &dest);
        if (ret < 0)
            return ret;
        break;
    case 4:
        ret = user_keyrings_get(&dest, nullptr);
        if (ret < 0)
            return ret;
        break;
    default:
        BUG();
    }
    // A destination handed on by the authorisation key was settled by the original request and is
    // not checked against the current credentials. One picked from the caller's own keyrings must
    // grant write.
    if (!from_auth) {
        ret = key_task_permission(make_key_ref(dest, true), cred, KEY_NEED_WRITE);
        if (ret < 0) {
            key_put(dest);
            return ret;
        }
    }
    *_dest_keyring = dest;
    return 0;
}

// Allocates the key to build and links it, unless a concurrent construction
// finished first: then that key is linked and -EINPROGRESS returned.
static int construct_alloc_key(keyring_search_context *ctx, key *dest_keyring, unsigned long flags,
                               key_owner *owner, key **_key)
{
    key_type *type = ctx->index_key.type;
    // Read and write are added only for types that have the matching method.
    key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
    if (type->read)
        perm |= KEY_POS_READ;
    if (type == &key_type_keyring || type->update)
        perm |= KEY_POS_WRITE;

    // Locks nest in this order: the owner's cons_lock, the destination's link lock, then
    // key_construction_mutex. They are released in reverse on every path.
    mutex_lock(&owner->cons_lock);
    key *k = key_alloc(type, ctx->index_key.description, ctx->cred->fsuid, ctx->cred->fsgid, ctx->cred, perm, flags,
                       nullptr);
    if (IS_ERR(k)) {
        mutex_unlock(&owner->cons_lock);
        return (int)PTR_ERR(k);
    }
    // Set before the key can be found through a keyring, so that whoever finds it sees it as
    // unfinished.
    set_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags);

    assoc_array_edit *edit = nullptr;
    int ret;
    if (dest_keyring) {
        // The link is prepared before the construction mutex is taken, so that a failure here
        // needs no undoing of a published key and only the commit is left for later.
        ret = keyring_link_lock(dest_keyring, &k->index_key);
        if (ret < 0) {
            mutex_unlock(&owner->cons_lock);
            key_put(k);
            return ret;
        }
        ret = keyring_link_begin(dest_keyring, &k->index_key, &edit);
        if (ret < 0) {
            // Ending the link is needed even though beginning it failed, because keyring_link_lock
            // has already succeeded.
            keyring_link_end(dest_keyring, &k->index_key, edit);
            mutex_unlock(&owner->cons_lock);
            key_put(k);
            return ret;
        }
    }

    // Searches again under the mutex. If two requests both missed the key at first, the one that
    // gets here second finds the key the other has linked and drops its own, as long as that link
    // is in a keyring it searches.
    mutex_lock(&key_construction_mutex);
    key_ref_t key_ref = process_keyrings_search(ctx);
    if (!key_ref_is_err(key_ref)) {
        // Someone else built it meanwhile.
        mutex_unlock(&key_construction_mutex);
        key *found = key_ref_to_ptr(key_ref);
        ret = -EINPROGRESS;
        if (dest_keyring) {
            // The edit was prepared for k, but the found key answers the same search and takes its
            // place. It was not created here, so it must first pass the cycle check.
            int link_ret = keyring_link_check_cycle(dest_keyring, found);
            if (link_ret == 0)
                keyring_link_commit(dest_keyring, found, &edit);
            else
                ret = link_ret;
            keyring_link_end(dest_keyring, &k->index_key, edit);
        }
        mutex_unlock(&owner->cons_lock);
        // Not earlier: keyring_link_end above still uses the index key inside k.
        key_put(k);
        if (ret != -EINPROGRESS) {
            key_put(found);
            return ret;
        }
        *_key = found;
        return -EINPROGRESS;
    }
    // Committed before the mutex is released, so that the next request's search can already see
    // the key.
    if (dest_keyring)
        keyring_link_commit(dest_keyring, k, &edit);
    mutex_unlock(&key_construction_mutex);
    if (dest_keyring)
        keyring_link_end(dest_keyring, &k->index_key, edit);
    mutex_unlock(&owner->cons_lock);
    *_key = k;
    return 0;
}

// Creates the authorisation key for k and runs the type's own request_key method or, without one,
// request_key_upcall. The actor is expected to settle authkey before returning; a failure that
// leaves it not invalidated is logged.
static int construct_key(key *k, const void *callout_info, size_t callout_len, void *aux, key *dest_keyring)
{
    key *authkey = request_key_auth_create(k, "create", callout_info, callout_len, dest_keyring);
    if (IS_ERR(authkey))
        return (int)PTR_ERR(authkey);
    int (*actor)(key *, void *) = k->index_key.type->request_key ? k->index_key.type->request_key
                                                                   : request_key_upcall;
    int ret = actor(authkey, aux);
    if (ret < 0 && !test_bit(KEY_FLAG_INVALIDATED, &authkey->flags))
        pr_warn("keys: construction of key %d failed (%d) without completing the request\n", k->serial, ret);
    key_put(authkey);
    return ret;
}

// Takes over when the first search found nothing. The key returned may be one that another request
// is still building, so waiting for it is left to the caller.
static key *construct_key_and_link(keyring_search_context *ctx, const void *callout_info, size_t callout_len,
                                   void *aux, key *dest_keyring, unsigned long flags)
{
    // Keyrings are never built on request.
    if (ctx->index_key.type == &key_type_keyring)
        return ERR_PTR<key>(-EPERM);
    // From here dest_keyring carries a reference, which each exit below drops.
    int ret = construct_get_dest_keyring(&dest_keyring);
    if (ret < 0)
        return ERR_PTR<key>(ret);
    key_owner *owner = key_owner_get(ctx->cred->fsuid);
    if (!owner) {
        key_put(dest_keyring);
        return ERR_PTR<key>(-ENOMEM);
    }
    key *k = nullptr;
    ret = construct_alloc_key(ctx, dest_keyring, flags, owner, &k);
    key_owner_put(owner);
    if (ret == 0) {
        ret = construct_key(k, callout_info, callout_len, aux, dest_keyring);
        // Rejects the key here as well, for an actor that failed without doing so. This caller
        // gets the actor's own error, while later requests meet the stored ENOKEY.
        if (ret < 0) {
            (void)key_reject_and_link(k, KEY_NEGATIVE_TIMEOUT, ENOKEY, nullptr, nullptr);
            key_put(k);
            key_put(dest_keyring);
            return ERR_PTR<key>(ret);
        }
    } else if (ret != -EINPROGRESS) {
        key_put(dest_keyring);
        return ERR_PTR<key>(ret);
    }
    key_put(dest_keyring);
    return k;
}

// The search a request makes: the description matched exactly.
static void request_search_init(keyring_search_context *ctx, key_type *type, const char *description,
                                key_domain_tag *domain_tag, unsigned flags)
{
    ctx->index_key.type = type;
    ctx->index_key.domain_tag = domain_tag;
    ctx->index_key.description = description;
    ctx->index_key.desc_len = (u16)strlen(description);
    ctx->cred = current_cred();
    // Defaults only: request_key_and_link runs the type's match_preparse afterwards on the same
    // match data.
    ctx->match_data.cmp = key_default_cmp;
    ctx->match_data.raw_data = description;
    ctx->match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx->iterator = keyring_search_default_iterator;
    ctx->flags = flags;
}

// Returns a key with a reference for the caller, or an error pointer, without waiting for a
// construction to finish.
key *request_key_and_link(key_type *type, const char *description, key_domain_tag *domain_tag,
                          const void *callout_info, size_t callout_len, void *aux, key *dest_keyring,
                          unsigned long flags)
{
    keyring_search_context ctx = {};
    request_search_init(&ctx, type, description, domain_tag,
                        KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED | KEYRING_SEARCH_RECURSE);
    if (type->match_preparse) {
        int ret = type->match_preparse(&ctx.match_data);
        // match_free is not called when match_preparse fails, so the type must clean up after
        // itself.
        if (ret < 0)
            return ERR_PTR<key>(ret);
    }
    key *k;
    key_ref_t key_ref = process_keyrings_search(&ctx);
    if (!key_ref_is_err(key_ref)) {
        k = key_ref_to_ptr(key_ref);
        // The key was found, not made, so the caller needs link permission on it before it goes
        // into dest_keyring.
        if (dest_keyring) {
            int ret = key_task_permission(key_ref, ctx.cred, KEY_NEED_LINK);
            if (ret == 0)
                ret = key_link(dest_keyring, k);
            if (ret < 0) {
                key_put(k);
                k = ERR_PTR<key>(ret);
            }
        }
    } else if (key_ref_err(key_ref) != -EAGAIN) {
        // Only -EAGAIN, nothing usable found, may lead to a construction. Other errors, such as
        // that of a remembered failure, go straight back.
        k = ERR_PTR<key>(key_ref_err(key_ref));
    } else if (!callout_info) {
        k = ERR_PTR<key>(-ENOKEY);
    } else {
        k = construct_key_and_link(&ctx, callout_info, callout_len, aux, dest_keyring, flags);
    }
    if (type->match_free)
        type->match_free(&ctx.match_data);
    return k;
}

// Waits for a key still under construction, and drops the reference if the wait reports that it
// failed.
key *request_key_with_auxdata(key_type *type, const char *description, key_domain_tag *domain_tag,
                              const void *callout_info, size_t callout_len, void *aux)
{
    key *k = request_key_and_link(type, description, domain_tag, callout_info, callout_len, aux, nullptr, 0);
    if (IS_ERR(k))
        return k;
    // Kernel callers have no signal to stop the wait with.
    const int ret = wait_for_key_construction(k, false);
    if (ret < 0) {
        key_put(k);
        return ERR_PTR<key>(ret);
    }
    return k;
}

// A null callout_info means search only and ends in -ENOKEY on a miss; an empty string still
// allows a construction, with length 0.
key *request_key_tag(key_type *type, const char *description, key_domain_tag *domain_tag,
                     const char *callout_info)
{
    return request_key_with_auxdata(type, description, domain_tag, callout_info,
                                    callout_info ? strlen(callout_info) : 0, nullptr);
}

// The type's match_preparse is not consulted, so only the exact description matches.
key *request_key_rcu(key_type *type, const char *description, key_domain_tag *domain_tag)
{
    // State checks and expired keys skipped, no descent into nested
    // keyrings and never a construction: nothing here may sleep long.
    // Every member set here or by the search (the hash and the two short
    // description bytes by keyring_index_hash): no clearing of the whole.
    keyring_search_context ctx;
    ctx.index_key.x = 0;
    ctx.match_data.preparsed = nullptr;
    ctx.skipped_ret = 0;
    ctx.possessed = false;
    ctx.result = 0;
    ctx.now = 0;
    request_search_init(&ctx, type, description, domain_tag,
                        KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED);
    key_ref_t key_ref = process_keyrings_search(&ctx);
    if (key_ref_is_err(key_ref)) {
        const long err = key_ref_err(key_ref);
        // Callers see a plain miss as -ENOKEY, as they do from request_key_and_link without
        // callout data.
        return ERR_PTR<key>(err == -EAGAIN ? -ENOKEY : err);
    }
    return key_ref_to_ptr(key_ref);
}
