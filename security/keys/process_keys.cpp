// The keyrings a task reaches through its credentials.
#include "internal.h"
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/wait.h>

// Installs a fresh thread keyring in credentials being prepared.
int thread_keyring_install(credentials *nw)
{
    if (nw->thread_keyring)
        return 0;
    key *keyring = keyring_alloc("_tid", nw->uid, nw->gid, nw, KEY_POS_ALL | KEY_USR_VIEW, KEY_ALLOC_QUOTA_OVERRUN,
                                 nullptr, nullptr);
    if (IS_ERR(keyring))
        return (int)PTR_ERR(keyring);
    nw->thread_keyring = keyring;
    return 0;
}

int process_keyring_install(credentials *nw)
{
    if (nw->process_keyring)
        return 0;
    key *keyring = keyring_alloc("_pid", nw->uid, nw->gid, nw, KEY_POS_ALL | KEY_USR_VIEW, KEY_ALLOC_QUOTA_OVERRUN,
                                 nullptr, nullptr);
    if (IS_ERR(keyring))
        return (int)PTR_ERR(keyring);
    nw->process_keyring = keyring;
    return 0;
}

// The thread keyring follows the file-system identity.
void thread_keyring_uid_sync(credentials *nw)
{
    if (key *k = nw->thread_keyring) {
        down_write(&k->sem);
        k->uid = nw->fsuid;
        up_write(&k->sem);
    }
}

void thread_keyring_gid_sync(credentials *nw)
{
    if (key *k = nw->thread_keyring) {
        down_write(&k->sem);
        k->gid = nw->fsgid;
        up_write(&k->sem);
    }
}

static constinit DEFINE_MUTEX(key_session_mutex);

static bool key_is_exact(const key *k, const key_match_data *match_data) { return k == match_data->raw_data; }

// Finds "name" directly in the register (possessed, not recursive).
static key *user_register_find(key *reg, const char *name, bool state_check)
{
    keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_keyring;
    ctx.index_key.description = name;
    ctx.index_key.desc_len = (u16)strlen(name);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = name;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.iterator = keyring_search_default_iterator;
    ctx.flags = (state_check ? KEYRING_SEARCH_DO_STATE_CHECK : KEYRING_SEARCH_NO_STATE_CHECK) |
                KEYRING_SEARCH_NO_CHECK_PERM;
    key_ref_t r = keyring_search_ctx_run(make_key_ref(reg, true), &ctx);
    return key_ref_is_err(r) ? ERR_PTR<key>(key_ref_err(r)) : key_ref_to_ptr(r);
}

int user_keyrings_get(key **_user_keyring, key **_user_session_keyring)
{
    const credentials *cred = current_cred();
    user_namespace *ns = cred->user_ns;
    const u32 uid = from_kuid(ns, cred->uid);
    char buf[20];
    key *uid_keyring = nullptr, *session_keyring = nullptr;
    int ret = 0;

    down_write(&ns->keyring_sem);
    if (!ns->user_keyring_register) {
        key *reg = keyring_alloc(".user_reg", ns->owner, INVALID_GID, &init_credentials,
                                 KEY_POS_WRITE | KEY_POS_SEARCH | KEY_USR_VIEW | KEY_USR_READ, 0, nullptr, nullptr);
        if (IS_ERR(reg)) {
            up_write(&ns->keyring_sem);
            return (int)PTR_ERR(reg);
        }
        ns->user_keyring_register = reg;
    }
    key *reg = ns->user_keyring_register;

    snprintf(buf, sizeof(buf), "_uid.%u", uid);
    uid_keyring = user_register_find(reg, buf, false);
    if (IS_ERR(uid_keyring)) {
        if (PTR_ERR(uid_keyring) != -EAGAIN) {
            ret = (int)PTR_ERR(uid_keyring);
            goto out;
        }
        uid_keyring = keyring_alloc(buf, cred->uid, INVALID_GID, cred, (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL,
                                    KEY_ALLOC_UID_KEYRING | KEY_ALLOC_IN_QUOTA, nullptr, reg);
        if (IS_ERR(uid_keyring)) {
            ret = (int)PTR_ERR(uid_keyring);
            goto out;
        }
    }

    snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
    session_keyring = user_register_find(reg, buf, false);
    if (IS_ERR(session_keyring)) {
        if (PTR_ERR(session_keyring) != -EAGAIN) {
            ret = (int)PTR_ERR(session_keyring);
            goto out_uid;
        }
        session_keyring = keyring_alloc(buf, cred->uid, INVALID_GID, cred,
                                        (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL,
                                        KEY_ALLOC_UID_KEYRING | KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
        if (IS_ERR(session_keyring)) {
            ret = (int)PTR_ERR(session_keyring);
            goto out_uid;
        }
        ret = key_link(session_keyring, uid_keyring);
        if (ret == 0)
            ret = key_link(reg, session_keyring);
        if (ret < 0) {
            key_put(session_keyring);
            goto out_uid;
        }
    }
    up_write(&ns->keyring_sem);

    if (_user_session_keyring)
        *_user_session_keyring = session_keyring;
    else
        key_put(session_keyring);
    if (_user_keyring)
        *_user_keyring = uid_keyring;
    else
        key_put(uid_keyring);
    return 0;

out_uid:
    key_put(uid_keyring);
out:
    up_write(&ns->keyring_sem);
    return ret;
}

key *user_session_keyring_peek(const credentials *cred)
{
    key *reg = READ_ONCE(cred->user_ns->user_keyring_register);
    if (!reg)
        return nullptr;
    char buf[20];
    snprintf(buf, sizeof(buf), "_uid_ses.%u", from_kuid(cred->user_ns, cred->uid));
    key *k = user_register_find(reg, buf, true);
    return IS_ERR(k) ? nullptr : k;
}

int session_keyring_install(credentials *nw, key *keyring)
{
    if (!keyring) {
        const unsigned long flags = nw->session_keyring ? 0 : KEY_ALLOC_QUOTA_OVERRUN;
        keyring = keyring_alloc("_ses", nw->uid, nw->gid, nw, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, flags,
                                nullptr, nullptr);
        if (IS_ERR(keyring))
            return (int)PTR_ERR(keyring);
    } else {
        __key_get(keyring);
    }
    key *old = nw->session_keyring;
    nw->session_keyring = keyring;
    key_put(old);
    return 0;
}

static int install_keyring_now(int which, key *keyring)
{
    credentials *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    int ret;
    if (which == 1)
        ret = thread_keyring_install(nw);
    else if (which == 2)
        ret = process_keyring_install(nw);
    else
        ret = session_keyring_install(nw, keyring);
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

long session_keyring_join(const char *name)
{
    credentials *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    const credentials *old = current_cred();
    long ret;
    if (!name) {
        ret = session_keyring_install(nw, nullptr);
        if (ret < 0)
            goto error;
        ret = nw->session_keyring->serial;
        commit_creds(nw);
        return ret;
    }
    mutex_lock(&key_session_mutex);
    {
        key *keyring = keyring_find_by_name(name, false);
        if (PTR_ERR(keyring) == -ENOKEY) {
            keyring = keyring_alloc(name, old->uid, old->gid, old,
                                    KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK, 0, nullptr, nullptr);
            if (IS_ERR(keyring)) {
                ret = PTR_ERR(keyring);
                goto error_unlock;
            }
        } else if (IS_ERR(keyring)) {
            ret = PTR_ERR(keyring);
            goto error_unlock;
        } else if (keyring == nw->session_keyring) {
            key_put(keyring);
            ret = 0;
            goto error_unlock;
        }
        ret = session_keyring_install(nw, keyring);
        if (ret < 0) {
            key_put(keyring);
            goto error_unlock;
        }
        commit_creds(nw);
        mutex_unlock(&key_session_mutex);
        ret = keyring->serial;
        key_put(keyring);
        return ret;
    }
error_unlock:
    mutex_unlock(&key_session_mutex);
error:
    abort_creds(nw);
    return ret;
}

key_ref_t cred_keyrings_search(keyring_search_context *ctx)
{
    const credentials *cred = ctx->cred;
    key *keyrings[3] = {cred->thread_keyring, cred->process_keyring, cred->session_keyring};
    key *peeked = nullptr;
    if (!keyrings[2])
        keyrings[2] = peeked = user_session_keyring_peek(cred);
    // Found, then a negative key met, then searchable-but-absent, then the
    // last other error.
    bool negative = false, absent = false;
    key_ref_t other = key_ref_from_err(-EAGAIN), ret = key_ref_from_err(-EAGAIN);
    for (key *keyring : keyrings) {
        if (!keyring)
            continue;
        key_ref_t r = keyring_search_ctx_run(make_key_ref(keyring, true), ctx);
        if (!key_ref_is_err(r)) {
            ret = r;
            goto out;
        }
        if (key_ref_err(r) == -EAGAIN)
            absent = true;
        else if (key_ref_err(r) == -ENOKEY)
            negative = true;
        else
            other = r;
    }
    if (negative)
        ret = key_ref_from_err(-ENOKEY);
    else if (!absent)
        ret = other;
out:
    key_put(peeked);
    return ret;
}

key_ref_t process_keyrings_search(keyring_search_context *ctx)
{
    key_ref_t ret = cred_keyrings_search(ctx);
    if (!key_ref_is_err(ret))
        return ret;
    const long err1 = key_ref_err(ret);
    // A program building a key searches its requester's keyrings too.
    const credentials *cred = ctx->cred;
    if (cred != current_cred() || !cred->request_key_auth || ctx->index_key.type == &key_type_request_key_auth)
        return ret;
    key *auth = cred->request_key_auth;
    down_read(&auth->sem);
    key_ref_t ret2 = key_ref_from_err(-EACCES);
    bool searched = false;
    auto *rka = static_cast<request_key_auth_record *>(auth->payload.data[0]);
    if (key_validate(auth) == 0 && rka) {
        ctx->cred = rka->cred;
        ret2 = cred_keyrings_search(ctx);
        ctx->cred = cred;
        searched = true;
    }
    up_read(&auth->sem);
    if (!searched)
        return ret;
    if (!key_ref_is_err(ret2))
        return ret2;
    const long err2 = key_ref_err(ret2);
    if (err1 == -ENOKEY || err2 == -ENOKEY)
        return key_ref_from_err(-ENOKEY);
    if (err1 == -EACCES)
        return ret2;
    return ret;
}

key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, key_need_perm need_perm)
{
    const credentials *cred;
    key *k;
    key_ref_t key_ref;
    int ret;

try_again:
    cred = current_cred();
    switch (id) {
    case KEY_SPEC_THREAD_KEYRING:
    case KEY_SPEC_PROCESS_KEYRING: {
        key *have = id == KEY_SPEC_THREAD_KEYRING ? cred->thread_keyring : cred->process_keyring;
        if (!have) {
            if (!(lflags & KEY_LOOKUP_CREATE))
                return key_ref_from_err(-ENOKEY);
            ret = install_keyring_now(id == KEY_SPEC_THREAD_KEYRING ? 1 : 2, nullptr);
            if (ret < 0)
                return key_ref_from_err(ret);
            goto try_again;
        }
        k = __key_get(have);
        key_ref = make_key_ref(k, true);
        break;
    }
    case KEY_SPEC_SESSION_KEYRING:
        if (!cred->session_keyring) {
            key *user_session;
            ret = user_keyrings_get(nullptr, &user_session);
            if (ret < 0)
                return key_ref_from_err(ret);
            if (lflags & KEY_LOOKUP_CREATE)
                ret = (int)session_keyring_join(nullptr);
            else
                ret = install_keyring_now(3, user_session);
            key_put(user_session);
            if (ret < 0)
                return key_ref_from_err(ret);
            goto try_again;
        }
        if (test_bit(KEY_FLAG_UID_KEYRING, &cred->session_keyring->flags) && (lflags & KEY_LOOKUP_CREATE)) {
            ret = (int)session_keyring_join(nullptr);
            if (ret < 0)
                return key_ref_from_err(ret);
            goto try_again;
        }
        k = __key_get(cred->session_keyring);
        key_ref = make_key_ref(k, true);
        break;
    case KEY_SPEC_USER_KEYRING:
    case KEY_SPEC_USER_SESSION_KEYRING:
        ret = user_keyrings_get(id == KEY_SPEC_USER_KEYRING ? &k : nullptr,
                                id == KEY_SPEC_USER_KEYRING ? nullptr : &k);
        if (ret < 0)
            return key_ref_from_err(ret);
        key_ref = make_key_ref(k, true);
        break;
    case KEY_SPEC_REQKEY_AUTH_KEY:
        if (!cred->request_key_auth)
            return key_ref_from_err(-ENOKEY);
        k = __key_get(cred->request_key_auth);
        key_ref = make_key_ref(k, true);
        break;
    case KEY_SPEC_REQUESTOR_KEYRING:
        if (!cred->request_key_auth)
            return key_ref_from_err(-ENOKEY);
        {
            key *auth = cred->request_key_auth;
            down_read(&auth->sem);
            auto *rka = static_cast<request_key_auth_record *>(auth->payload.data[0]);
            if (test_bit(KEY_FLAG_REVOKED, &auth->flags) || !rka) {
                up_read(&auth->sem);
                return key_ref_from_err(-EKEYREVOKED);
            }
            if (!rka->dest_keyring) {
                up_read(&auth->sem);
                return key_ref_from_err(-ENOKEY);
            }
            k = __key_get(rka->dest_keyring);
            up_read(&auth->sem);
        }
        key_ref = make_key_ref(k, true);
        break;
    case KEY_SPEC_GROUP_KEYRING:
        return key_ref_from_err(-EINVAL);
    default:
        if (id <= 0)
            return key_ref_from_err(-EINVAL);
        k = key_lookup_serial(id);
        if (IS_ERR(k))
            return key_ref_from_err(PTR_ERR(k));
        key_ref = make_key_ref(k, false);
        {
            // Possessed when one of the caller's keyrings leads to it.
            keyring_search_context ctx = {};
            ctx.index_key = k->index_key;
            ctx.cred = cred;
            ctx.match_data.cmp = key_is_exact;
            ctx.match_data.raw_data = k;
            ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
            ctx.iterator = keyring_search_default_iterator;
            ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
            key_ref_t skey = process_keyrings_search(&ctx);
            if (!key_ref_is_err(skey)) {
                key_put(k);
                key_ref = skey;
            }
        }
        break;
    }

    if (need_perm != KEY_NEED_UNLINK) {
        if (!(lflags & KEY_LOOKUP_PARTIAL)) {
            ret = wait_for_key_construction(k, true);
            switch (ret) {
            case -ERESTARTSYS:
                goto invalid;
            default:
                if (need_perm != KEY_AUTHTOKEN_OVERRIDE && need_perm != KEY_DEFER_PERM_CHECK)
                    goto invalid;
                [[fallthrough]];
            case 0:
                break;
            }
            if (k->state == KEY_IS_UNINSTANTIATED) {
                ret = -EIO;
                goto invalid;
            }
        } else if (need_perm != KEY_DEFER_PERM_CHECK) {
            ret = key_validate(k);
            if (ret < 0)
                goto invalid;
        }
    }
    ret = key_task_permission(key_ref, cred, need_perm);
    if (ret < 0)
        goto invalid;
    k->last_used_at = key_now();
    return key_ref;
invalid:
    key_put(k);
    return key_ref_from_err(ret);
}

// Waits for a key under construction; the key's error afterwards.
int wait_for_key_construction(key *k, bool intr)
{
    if (test_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags)) {
        int ret = out_of_line_wait_on_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT, bit_wait,
                                          intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
        if (ret)
            return -ERESTARTSYS;
    }
    const s16 state = __atomic_load_n(&k->state, __ATOMIC_ACQUIRE);
    if (state < 0)
        return state;
    return key_validate(k);
}

void root_user_keyrings_init()
{
    (void)user_keyrings_get(nullptr, nullptr);
}
