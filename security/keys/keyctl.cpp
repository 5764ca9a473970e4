// The key system calls: add_key, request_key and the keyctl multiplexer.
#include "internal.h"
#include <morvu/cred.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/uaccess.h>
#include <morvu/mm_util.h>
#include <morvu/sched.h>
#include <morvu/task_work.h>
#include <morvu/uio.h>
#include <morvu/irqflags.h>

// Entry points for adding, requesting and managing keys from user space; keyctl_syscall picks a
// handler by option number. A handler typically copies user strings and payloads into kernel
// memory, turns serial numbers into counted key references with lookup_user_key, calls the key
// core, then drops the references and buffers. The permission passed to the lookup is the main
// access check, and several handlers add flag or ownership checks. Building a requested key is a
// sequence: a program takes on an authorisation key, instantiates or rejects the target under it,
// and loses that authority on success. That authority and the session keyring live in the task's
// credentials, which are changed by preparing a copy and committing it.
constexpr long KEY_MAX_DESC_SIZE = 4096;
// This comes to 1048575 bytes, one short of 1 MiB. It bounds payloads for adding and
// instantiating, while keyctl_update_key has its own limit of 4096.
constexpr size_t KEY_MAX_PAYLOAD = 1024 * 1024 - 1;

// Copies a type name: empty or 32 bytes and over are invalid, and names
// beginning with "." belong to the kernel.
static long key_get_type_from_user(char *type, const char __user *_type, unsigned len)
{
    // The result is the length without the NUL, or len itself when no NUL was found in time. With
    // len 32 the longest accepted name is therefore 31 characters.
    long ret = strncpy_from_user(type, _type, len);
    if (ret < 0)
        return ret;
    if (ret == 0 || ret >= (long)len)
        return -EINVAL;
    if (type[0] == '.')
        return -EPERM;
    type[len - 1] = '\0';
    return 0;
}

// A string of at most 4096 bytes with its NUL.
static char *key_strndup_user(const char __user *s)
{
    return strndup_user(s, KEY_MAX_DESC_SIZE);
}

// Returns the serial of the created or updated key, or a negative error. User data is copied in
// before the keyring is looked up, so a bad pointer fails without touching any keyring.
long add_key_syscall(const char __user *_type, const char __user *_description, const void __user *_payload,
                     size_t plen, key_serial_t ringid)
{
    // Checked first, so an oversized request costs no allocation.
    if (plen > KEY_MAX_PAYLOAD)
        return -EINVAL;
    char type[32];
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;
    char *description = nullptr;
    void *payload = nullptr;
    if (_description) {
        description = key_strndup_user(_description);
        if (IS_ERR(description))
            return PTR_ERR(description);
        // An empty description is passed on as null, the same as when the caller gives none, so
        // key_create_or_update has one form of "no description" to handle.
        if (!*description) {
            kfree(description);
            // Keyrings whose names begin with a dot are refused to user space, while other types
            // may use such descriptions. Only the first 7 characters of the type are compared, so
            // any type name starting with "keyring" falls under the rule.
            description = nullptr;
        } else if (description[0] == '.' && strncmp(type, "keyring", 7) == 0) {
            ret = -EPERM;
            goto error;
        }
    }
    if (plen) {
        payload = kvmalloc(plen, GFP_KERNEL);
        if (!payload) {
            ret = -ENOMEM;
            goto error;
        }
        if (_copy_from_user(payload, _payload, plen) != 0) {
            ret = -EFAULT;
            goto error_payload;
        }
    }
    {
        // The keyring lookup sits in its own block because the gotos above may not jump past an
        // initialised variable that is still in scope at their label.
        key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (key_ref_is_err(keyring_ref)) {
            ret = key_ref_err(keyring_ref);
            goto error_payload;
        }
        key_ref_t key_ref = key_create_or_update(keyring_ref, type, description, payload, plen, KEY_PERM_UNDEF, 0);
        if (!key_ref_is_err(key_ref)) {
            // The serial has to be read before key_put, since that may drop the last reference and
            // free the key.
            ret = key_ref_to_ptr(key_ref)->serial;
            key_put(key_ref_to_ptr(key_ref));
        } else {
            ret = key_ref_err(key_ref);
        }
        key_put(key_ref_to_ptr(keyring_ref));
    }
error_payload:
    // The payload may hold secrets, so it is cleared before it is freed, which is why the length
    // is needed here.
    if (payload)
        kvfree_sensitive(payload, plen);
error:
    kfree(description);
    return ret;
}

// Finds a key, or has one constructed, by type and description, waits until it is ready and
// returns its serial. The optional callout string is handed to the construction step, and a
// nonzero destringid names a keyring that should receive the link.
long request_key_syscall(const char __user *_type, const char __user *_description,
                         const char __user *_callout_info, key_serial_t destringid)
{
    char type[32];
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;
    char *description = key_strndup_user(_description);
    if (IS_ERR(description))
        return PTR_ERR(description);
    char *callout_info = nullptr;
    size_t callout_len = 0;
    key *dest = nullptr;
    // Declared without initialisers up here because C++ does not let the gotos below jump over an
    // initialised declaration.
    key_type *ktype;
    key *k;
    if (_callout_info) {
        callout_info = key_strndup_user(_callout_info);
        if (IS_ERR(callout_info)) {
            ret = PTR_ERR(callout_info);
            // The shared exit frees callout_info, so the error pointer must be replaced by null
            // first.
            callout_info = nullptr;
            goto error;
        }
        callout_len = strlen(callout_info);
    }
    if (destringid) {
        key_ref_t dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (key_ref_is_err(dest_ref)) {
            ret = key_ref_err(dest_ref);
            goto error;
        }
        dest = key_ref_to_ptr(dest_ref);
    }
    ktype = key_type_find(type);
    if (IS_ERR(ktype)) {
        // An unknown type is reported as a missing key, whatever error the type lookup gave.
        ret = -ENOKEY;
        goto error_dest;
    }
    k = request_key_and_link(ktype, description, nullptr, callout_info, callout_len, nullptr, dest, 0);
    // The type reference is needed only for the request itself, so it is released before the
    // result is examined and no later path has to do it.
    key_type_release(ktype);
    if (IS_ERR(k)) {
        ret = PTR_ERR(k);
        goto error_dest;
    }
    // The key may still be under construction by another program. The wait is interruptible, and
    // an error from it is returned in place of the serial.
    ret = wait_for_key_construction(k, true);
    if (ret == 0)
        ret = k->serial;
    key_put(k);
error_dest:
    key_put(dest);
error:
    kfree(callout_info);
    kfree(description);
    return ret;
}

// Resolves an id, which may be one of the special negative keyring ids, to a real serial. A
// nonzero create lets the lookup make a keyring that does not exist yet.
static long keyctl_get_keyring_ID(key_serial_t id, int create)
{
    key_ref_t r = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH);
    if (key_ref_is_err(r))
        return key_ref_err(r);
    long ret = key_ref_to_ptr(r)->serial;
    key_put(key_ref_to_ptr(r));
    return ret;
}

// A null name is passed through as null. Names starting with a dot are refused, matching the rule
// for keyrings in add_key_syscall.
static long keyctl_join_session_keyring(const char __user *_name)
{
    char *name = nullptr;
    if (_name) {
        name = key_strndup_user(_name);
        if (IS_ERR(name))
            return PTR_ERR(name);
        if (name[0] == '.') {
            kfree(name);
            return -EPERM;
        }
    }
    long ret = session_keyring_join(name);
    kfree(name);
    return ret;
}

// Replaces the payload of an existing key. The new data is copied in before the lookup, and a zero
// length reaches key_update as a null payload, whatever pointer the caller gave.
static long keyctl_update_key(key_serial_t id, const void __user *_payload, size_t plen)
{
    if (plen > 4096)
        return -EINVAL;
    void *payload = nullptr;
    if (plen) {
        payload = kvmalloc(plen, GFP_KERNEL);
        if (!payload)
            return -ENOMEM;
        if (_copy_from_user(payload, _payload, plen) != 0) {
            kvfree_sensitive(payload, plen);
            return -EFAULT;
        }
    }
    long ret;
    key_ref_t r = lookup_user_key(id, 0, KEY_NEED_WRITE);
    if (key_ref_is_err(r)) {
        ret = key_ref_err(r);
    } else {
        ret = key_update(r, payload, plen);
        key_put(key_ref_to_ptr(r));
    }
    if (payload)
        kvfree_sensitive(payload, plen);
    return ret;
}

// Either write or setattr permission is enough to revoke. The second lookup is tried only after
// -EACCES, so errors such as a missing or expired key are returned as they are.
static long keyctl_revoke_key(key_serial_t id)
{
    key_ref_t r = lookup_user_key(id, 0, KEY_NEED_WRITE);
    if (key_ref_is_err(r) && key_ref_err(r) == -EACCES)
        r = lookup_user_key(id, 0, KEY_NEED_SETATTR);
    if (key_ref_is_err(r))
        return key_ref_err(r);
    key *k = key_ref_to_ptr(r);
    long ret = 0;
    // A key marked KEEP cannot be revoked from here. The same flag blocks timeouts and
    // invalidation below.
    if (test_bit(KEY_FLAG_KEEP, &k->flags))
        ret = -EPERM;
    else
        key_revoke(k);
    key_put(k);
    return ret;
}

// Root has its own pair of limits. The choice depends on the uid that will own the key, not on the
// caller.
static void key_limits_of(kuid_t uid, unsigned *maxkeys, unsigned *maxbytes)
{
    const bool root = uid == GLOBAL_ROOT_UID;
    *maxkeys = (unsigned)(root ? key_quota_root_maxkeys : key_quota_maxkeys);
    *maxbytes = (unsigned)(root ? key_quota_root_maxbytes : key_quota_maxbytes);
}

// Changes owner, group or both, where an id of -1 means leave that one alone. A change of owner
// also moves the key's quota charge and its counts from the old owner record to the new one.
static long keyctl_chown_key(key_serial_t id, u32 user, u32 group)
{
    const credentials *cred = current_cred();
    const kuid_t uid = make_kuid(cred->user_ns, user);
    const kgid_t gid = make_kgid(cred->user_ns, group);
    // An id with no mapping in the caller's user namespace is invalid, but -1 is let through
    // because it is the "no change" marker.
    if (user != (u32)-1 && uid == INVALID_UID)
        return -EINVAL;
    if (group != (u32)-1 && gid == INVALID_GID)
        return -EINVAL;
    // Nothing to change, so this succeeds without looking the key up, even for an id that does not
    // exist.
    if (user == (u32)-1 && group == (u32)-1)
        return 0;
    // The partial flag admits keys that are not instantiated yet, so their ownership can be
    // changed too.
    key_ref_t r = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (key_ref_is_err(r))
        return key_ref_err(r);
    key *k = key_ref_to_ptr(r);
    long ret = -EACCES;
    // Held for writing over both the checks and the changes, so two chowns of one key cannot
    // interleave.
    down_write(&k->sem);
    // Without CAP_SYS_ADMIN the owner can only be "changed" to the one it already has, and the
    // group only to the current one or to a group the caller belongs to.
    if (!capable(CAP_SYS_ADMIN)) {
        if (user != (u32)-1 && k->uid != uid)
            goto error_put;
        if (group != (u32)-1 && gid != k->gid && !in_group_p(gid))
            goto error_put;
    }
    if (user != (u32)-1 && uid != k->uid) {
        // This reference is handed to the key further down. If the quota check fails instead, it
        // has to be dropped there.
        key_owner *newowner = key_owner_get(uid);
        if (!newowner) {
            ret = -ENOMEM;
            goto error_put;
        }
        if (test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
            unsigned maxkeys, maxbytes;
            key_limits_of(uid, &maxkeys, &maxbytes);
            spin_lock(&key_owner_lock);
            // The sum is unsigned, so a wrap shows up as a total below the old one and is refused.
            // With a byte limit of 20000, a new owner at 19990 and a key charged 20 bytes, the
            // total of 20010 gives -EDQUOT.
            const unsigned bytes = newowner->qnbytes + k->quotalen;
            if ((unsigned)newowner->qnkeys + 1 > maxkeys || bytes > maxbytes || bytes < newowner->qnbytes) {
                spin_unlock(&key_owner_lock);
                key_owner_put(newowner);
                ret = -EDQUOT;
                goto error_put;
            }
            // Both owners are adjusted under the same lock as the check, so no other holder of the
            // lock sees the charge counted twice or not at all.
            newowner->qnkeys++;
            newowner->qnbytes += k->quotalen;
            k->owner->qnkeys--;
            k->owner->qnbytes -= k->quotalen;
            spin_unlock(&key_owner_lock);
        }
        // The key counts move even for keys outside the quota. The count of instantiated keys
        // moves only if the key has left the uninstantiated state, which includes keys that were
        // rejected.
        atomic_dec(&k->owner->nkeys);
        atomic_inc(&newowner->nkeys);
        if (k->state != KEY_IS_UNINSTANTIATED) {
            atomic_dec(&k->owner->nikeys);
            atomic_inc(&newowner->nikeys);
        }
        // The old owner is kept aside so that its reference is dropped only after the key points
        // at the new one.
        key_owner *zapowner = k->owner;
        k->uid = uid;
        k->owner = newowner;
        key_owner_put(zapowner);
    }
    if (group != (u32)-1)
        k->gid = gid;
    ret = 0;
error_put:
    up_write(&k->sem);
    key_put(k);
    return ret;
}

// Replaces the whole permission mask. Setattr permission gets past the lookup, but the caller must
// also own the key by fsuid or have CAP_SYS_ADMIN.
static long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
    // Any bit outside the possessor, user, group and other sets makes the whole mask invalid,
    // rather than being dropped silently.
    if (perm & ~(KEY_POS_ALL | KEY_USR_ALL | KEY_GRP_ALL | KEY_OTH_ALL))
        return -EINVAL;
    key_ref_t r = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (key_ref_is_err(r))
        return key_ref_err(r);
    key *k = key_ref_to_ptr(r);
    long ret = -EACCES;
    down_write(&k->sem);
    if (capable(CAP_SYS_ADMIN) || k->uid == current_cred()->fsuid) {
        // A single untorn store, because keyctl_describe_key reads the mask without taking the
        // semaphore.
        WRITE_ONCE(k->perm, perm);
        ret = 0;
    }
    up_write(&k->sem);
    key_put(k);
    return ret;
}

// A program building this key may look at it and set its timeout even
// without the permission.
static key_ref_t lookup_with_authority(key_serial_t id, key_ref_t r, unsigned long lflags)
{
    // Only a permission failure is worth a second try. Success and all other errors pass straight
    // through.
    if (!key_ref_is_err(r) || key_ref_err(r) != -EACCES)
        return r;
    key *authkey = request_key_auth_find(id);
    if (IS_ERR(authkey))
        return key_ref_from_err(-EACCES);
    // Finding the authorisation key is all that matters here, so its reference goes at once and
    // the target is looked up again with the override.
    key_put(authkey);
    return lookup_user_key(id, lflags, KEY_AUTHTOKEN_OVERRIDE);
}

// Produces "type;uid;gid;perm;description" and returns its full size with the NUL, whether or not
// it was copied. Type "user", ids 1000 and 1000, and description "mykey" give a 24-byte prefix, so
// the result is 24 + 5 + 1 = 30.
static long keyctl_describe_key(key_serial_t keyid, char __user *buffer, size_t buflen)
{
    key_ref_t r = lookup_with_authority(keyid, lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW),
                                        KEY_LOOKUP_PARTIAL);
    if (key_ref_is_err(r))
        return key_ref_err(r);
    key *k = key_ref_to_ptr(r);
    const credentials *cred = current_cred();
    // The munged conversions give an id even when the owner has no mapping in the caller's
    // namespace, so describing such a key does not fail.
    char *info = kasprintf(GFP_KERNEL, "%s;%d;%d;%08x;", k->index_key.type->name,
                           (int)from_kuid_munged(cred->user_ns, k->uid),
                           (int)from_kgid_munged(cred->user_ns, k->gid), k->perm);
    long ret;
    if (!info) {
        ret = -ENOMEM;
    } else {
        const size_t infolen = strlen(info);
        const size_t desclen = strlen(k->index_key.description);
        ret = (long)(infolen + desclen + 1);
        // A missing or short buffer gets no data at all, only the size needed. A caller can ask
        // with a null buffer, allocate, and call again.
        if (buffer && buflen >= (size_t)ret) {
            // The prefix goes out without its NUL because the description follows directly, and
            // that second copy brings the final NUL.
            if (_copy_to_user(buffer, info, infolen) != 0 ||
                _copy_to_user(buffer + infolen, k->index_key.description, desclen + 1) != 0)
                ret = -EFAULT;
        }
        kfree(info);
    }
    key_put(k);
    return ret;
}

// Empties a keyring for a caller with write permission, or for an administrator when the keyring
// is flagged ROOT_CAN_CLEAR. If the administrator route fails too, the error of the first lookup
// is returned.
static long keyctl_keyring_clear(key_serial_t ringid)
{
    key_ref_t r = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (key_ref_is_err(r)) {
        const long err = key_ref_err(r);
        if (!capable(CAP_SYS_ADMIN))
            return err;
        r = lookup_user_key(ringid, 0, KEY_SYSADMIN_OVERRIDE);
        if (key_ref_is_err(r))
            return err;
        if (!test_bit(KEY_FLAG_ROOT_CAN_CLEAR, &key_ref_to_ptr(r)->flags)) {
            key_put(key_ref_to_ptr(r));
            return err;
        }
    }
    key *keyring = key_ref_to_ptr(r);
    long ret = test_bit(KEY_FLAG_KEEP, &keyring->flags) ? -EPERM : keyring_clear(keyring);
    key_put(keyring);
    return ret;
}

// Needs write permission on the keyring and link permission on the key. Both lookups may create a
// missing special keyring.
static long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (key_ref_is_err(keyring_ref))
        return key_ref_err(keyring_ref);
    long ret;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
    if (key_ref_is_err(key_ref)) {
        ret = key_ref_err(key_ref);
    } else {
        ret = key_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
        key_put(key_ref_to_ptr(key_ref));
    }
    key_put(key_ref_to_ptr(keyring_ref));
    return ret;
}

// The keyring is looked up without the create flag, as a new one would have nothing to unlink. The
// key may be only partly constructed.
static long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_WRITE);
    if (key_ref_is_err(keyring_ref))
        return key_ref_err(keyring_ref);
    long ret;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_NEED_UNLINK);
    if (key_ref_is_err(key_ref)) {
        ret = key_ref_err(key_ref);
    } else {
        key *keyring = key_ref_to_ptr(keyring_ref), *k = key_ref_to_ptr(key_ref);
        // Removal is refused only when both the keyring and the key are marked KEEP. One flag
        // alone does not block it.
        if (test_bit(KEY_FLAG_KEEP, &keyring->flags) && test_bit(KEY_FLAG_KEEP, &k->flags))
            ret = -EPERM;
        else
            ret = key_unlink(keyring, k);
        key_put(k);
    }
    key_put(key_ref_to_ptr(keyring_ref));
    return ret;
}

// Searches the tree under one keyring and returns the serial of the match, optionally linking it
// into a second keyring. Unlike request_key_syscall it never starts the construction of a missing
// key.
static long keyctl_keyring_search(key_serial_t ringid, const char __user *_type, const char __user *_description,
                                  key_serial_t destringid)
{
    char type[32];
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;
    char *description = key_strndup_user(_description);
    if (IS_ERR(description))
        return PTR_ERR(description);
    key *dest = nullptr;
    key_type *ktype;
    key_ref_t key_ref;
    key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_SEARCH);
    if (key_ref_is_err(keyring_ref)) {
        ret = key_ref_err(keyring_ref);
        goto error;
    }
    if (destringid) {
        key_ref_t dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (key_ref_is_err(dest_ref)) {
            ret = key_ref_err(dest_ref);
            goto error_keyring;
        }
        dest = key_ref_to_ptr(dest_ref);
    }
    ktype = key_type_find(type);
    if (IS_ERR(ktype)) {
        ret = -ENOKEY;
        goto error_dest;
    }
    key_ref = keyring_search(keyring_ref, ktype, description, true);
    key_type_release(ktype);
    if (key_ref_is_err(key_ref)) {
        // The search uses -EAGAIN for "nothing found", which callers would read as "try again", so
        // it becomes -ENOKEY.
        ret = key_ref_err(key_ref) == -EAGAIN ? -ENOKEY : key_ref_err(key_ref);
        goto error_dest;
    }
    ret = 0;
    if (dest) {
        // Search permission was enough to find the key, but linking it elsewhere needs link
        // permission on the key itself. If either step fails, the error is returned instead of the
        // serial.
        ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
        if (ret == 0)
            ret = key_link(dest, key_ref_to_ptr(key_ref));
    }
    if (ret == 0)
        ret = key_ref_to_ptr(key_ref)->serial;
    key_put(key_ref_to_ptr(key_ref));
error_dest:
    key_put(dest);
error_keyring:
    key_put(key_ref_to_ptr(keyring_ref));
error:
    kfree(description);
    return ret;
}

// Validity is checked under the same read lock as the read, so the key cannot be changed in
// between by a holder of the write lock. The buffer is kernel memory, and the callers must have
// made sure that the type has a read method.
static long __keyctl_read_key(key *k, char *buffer, size_t buflen)
{
    down_read(&k->sem);
    long ret = key_validate(k);
    if (ret == 0)
        ret = k->index_key.type->read(k, buffer, buflen);
    up_read(&k->sem);
    return ret;
}

// Reads a payload through a kernel buffer and returns its full length, even if the caller's buffer
// was too small to receive it. Copying to user space happens after the key's semaphore is
// released, because a page fault should not be taken while holding it.
static long keyctl_read_key(key_serial_t keyid, char __user *buffer, size_t buflen)
{
    // The permission check is put off at lookup and done by this function below.
    key_ref_t r = lookup_user_key(keyid, 0, KEY_DEFER_PERM_CHECK);
    // Every lookup failure is reported as -ENOKEY.
    if (key_ref_is_err(r))
        return -ENOKEY;
    key *k = key_ref_to_ptr(r);
    long ret = key_is_negative(k) ? (long)k->state : key_task_permission(r, current_cred(), KEY_NEED_READ);
    if (ret == -EACCES && is_key_possessed(r))
        ret = 0;
    if (ret < 0)
        goto out;
    if (!k->index_key.type->read) {
        ret = -EOPNOTSUPP;
        goto out;
    }
    // Without room for data this is a size query.
    if (!buffer || !buflen) {
        ret = __keyctl_read_key(k, nullptr, 0);
        goto out;
    }
    {
        // Small requests get a buffer of the requested size at once. Larger ones start at 0, so
        // the first pass only learns the real length, and a huge buflen cannot force a huge
        // allocation.
        size_t key_data_len = buflen <= 4096 ? buflen : 0;
        for (;;) {
            char *key_data = nullptr;
            if (key_data_len) {
                key_data = static_cast<char *>(kvmalloc(key_data_len, GFP_KERNEL));
                if (!key_data) {
                    ret = -ENOMEM;
                    break;
                }
            }
            // For buflen 10000 and a 6000-byte payload, the first pass with length 0 returns 6000,
            // the second allocates 6000 bytes and fills them, and then they are copied out. For a
            // 12000-byte payload the first pass returns 12000 and nothing is copied.
            ret = __keyctl_read_key(k, key_data, key_data_len);
            if (ret <= 0 || ret > (long)buflen) {
                if (key_data)
                    kvfree_sensitive(key_data, key_data_len);
                break;
            }
            // The buffer was too small for the data, either because this was the sizing pass or
            // because the payload grew since the last one. The loop goes round again with the new
            // length.
            if ((size_t)ret > key_data_len) {
                if (key_data)
                    kvfree_sensitive(key_data, key_data_len);
                key_data_len = (size_t)ret;
                continue;
            }
            if (_copy_to_user(buffer, key_data, (size_t)ret) != 0)
                ret = -EFAULT;
            kvfree_sensitive(key_data, key_data_len);
            break;
        }
    }
out:
    key_put(k);
    return ret;
}

// Chooses the default keyring for requested keys and returns the previous setting. Passing -1 only
// reads it.
static long keyctl_set_reqkey_keyring(int reqkey_defl)
{
    const credentials *old = current_cred();
    const int prev = old->jit_keyring;
    if (reqkey_defl == -1)
        return prev;
    credentials *nw;
    long ret;
    switch (reqkey_defl) {
    // The accepted values are 0 to 5 and 7. Anything else, 6 included, is -EINVAL.
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
        break;
    default:
        return -EINVAL;
    }
    nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    ret = 0;
    // Values 1 and 2 need a thread or process keyring, which is installed in the prepared
    // credentials. A failure there discards the copy, so the task's current credentials stay
    // unchanged.
    if (reqkey_defl == 1)
        ret = thread_keyring_install(nw);
    else if (reqkey_defl == 2)
        ret = process_keyring_install(nw);
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    nw->jit_keyring = (u8)reqkey_defl;
    commit_creds(nw);
    return prev;
}

// Setattr permission is normally required, but a program holding the authorisation key for this
// target gets through lookup_with_authority.
static long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
    key_ref_t r = lookup_with_authority(
        id, lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR), KEY_LOOKUP_PARTIAL);
    if (key_ref_is_err(r))
        return key_ref_err(r);
    key *k = key_ref_to_ptr(r);
    long ret = 0;
    if (test_bit(KEY_FLAG_KEEP, &k->flags))
        ret = -EPERM;
    else
        key_set_timeout(k, timeout);
    key_put(k);
    return ret;
}

// Returns an empty label: one NUL byte, and a length of 1 even when no buffer is given. The lookup
// serves only to check that the key exists and may be viewed.
static long keyctl_get_security(key_serial_t keyid, char __user *buffer, size_t buflen)
{
    key_ref_t r = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    if (key_ref_is_err(r))
        return key_ref_err(r);
    key_put(key_ref_to_ptr(r));
    if (buffer && buflen > 0) {
        const char nul = 0;
        if (_copy_to_user(buffer, &nul, 1) != 0)
            return -EFAULT;
    }
    return 1;
}

// Search permission is enough to invalidate. Otherwise an administrator may do it for keys flagged
// ROOT_CAN_INVAL, and as in keyctl_keyring_clear the first error is the one reported.
static long keyctl_invalidate_key(key_serial_t id)
{
    key_ref_t r = lookup_user_key(id, 0, KEY_NEED_SEARCH);
    if (key_ref_is_err(r)) {
        const long err = key_ref_err(r);
        if (!capable(CAP_SYS_ADMIN))
            return err;
        r = lookup_user_key(id, 0, KEY_SYSADMIN_OVERRIDE);
        if (key_ref_is_err(r))
            return err;
        if (!test_bit(KEY_FLAG_ROOT_CAN_INVAL, &key_ref_to_ptr(r)->flags)) {
            key_put(key_ref_to_ptr(r));
            return err;
        }
    }
    key *k = key_ref_to_ptr(r);
    long ret = 0;
    if (test_bit(KEY_FLAG_KEEP, &k->flags))
        ret = -EPERM;
    else
        key_invalidate(k);
    key_put(k);
    return ret;
}

// Type and restriction must be given together or not at all. With neither, keyring_restrict
// receives two nulls.
static long keyctl_restrict_keyring(key_serial_t id, const char __user *_type, const char __user *_restriction)
{
    if (!_type != !_restriction)
        return -EINVAL;
    key_ref_t r = lookup_user_key(id, 0, KEY_NEED_SETATTR);
    if (key_ref_is_err(r))
        return key_ref_err(r);
    long ret;
    char type[32];
    char *restriction = nullptr;
    if (_type) {
        ret = key_get_type_from_user(type, _type, sizeof(type));
        if (ret < 0)
            goto out;
        restriction = key_strndup_user(_restriction);
        if (IS_ERR(restriction)) {
            ret = PTR_ERR(restriction);
            // Keeps the error pointer from being left in a variable that otherwise holds null or
            // an owned string.
            restriction = nullptr;
            goto out;
        }
    }
    ret = keyring_restrict(r, _type ? type : nullptr, restriction);
    kfree(restriction);
out:
    key_put(key_ref_to_ptr(r));
    return ret;
}

// Moves a link from one keyring to another in a single key_move call. It needs link permission on
// the key and write permission on both keyrings, and KEYCTL_MOVE_EXCL is the only flag allowed.
static long keyctl_keyring_move(key_serial_t id, key_serial_t from_ringid, key_serial_t to_ringid, unsigned flags)
{
    if (flags & ~KEYCTL_MOVE_EXCL)
        return -EINVAL;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
    if (key_ref_is_err(key_ref))
        return key_ref_err(key_ref);
    long ret;
    key_ref_t from_ref = lookup_user_key(from_ringid, 0, KEY_NEED_WRITE);
    if (key_ref_is_err(from_ref)) {
        ret = key_ref_err(from_ref);
        goto out_key;
    }
    {
        // The target may be created on demand but the source may not. The extra block keeps to_ref
        // out of the path of the goto above.
        key_ref_t to_ref = lookup_user_key(to_ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (key_ref_is_err(to_ref)) {
            ret = key_ref_err(to_ref);
        } else {
            ret = key_move(key_ref_to_ptr(key_ref), key_ref_to_ptr(from_ref), key_ref_to_ptr(to_ref), flags);
            key_put(key_ref_to_ptr(to_ref));
        }
    }
    key_put(key_ref_to_ptr(from_ref));
out_key:
    key_put(key_ref_to_ptr(key_ref));
    return ret;
}

// Returns 2, the size of the table, whatever the buffer length, so a caller can tell whether it
// received everything. A 1-byte buffer gets the first byte, and a 5-byte one gets both bytes and
// three zeros.
static long keyctl_capabilities(unsigned char __user *_buffer, size_t buflen)
{
    const unsigned char caps[2] = {0xe1, 0x03};
    if (_buffer && buflen > 0) {
        const size_t n = min(buflen, sizeof(caps));
        if (_copy_to_user(_buffer, caps, n) != 0)
            return -EFAULT;
        // Clearing the rest makes capability bytes that this kernel does not have read as "not
        // supported", rather than as stale buffer contents.
        if (buflen > n && clear_user(_buffer + n, buflen - n) != 0)
            return -EFAULT;
    }
    return sizeof(caps);
}

// Checks of the reject error: the restart numbers never reach user space.
static bool keyctl_reject_error_valid(unsigned error)
{
    return error >= 1 && error < 4095 && error != 512 && error != 513 && error != 514 && error != 516;
}

// The parent's new credentials wait here until it next returns to user space.
struct session_replace_work {
    // Queued on the parent by address; the callback gets back to the whole record with
    // container_of.
    callback_head head;
    credentials *cred;
};

// For records that will not run: one that was never queued, or one that was cancelled. The
// callback frees its own record.
static void session_replace_work_free(session_replace_work *w)
{
    put_cred(w->cred);
    kfree(w);
}

// Runs in the parent's own context and completes the credentials that keyctl_session_to_parent
// left half filled. Everything copied here comes from the parent as it is now, so changes made
// since queuing are kept; the session keyring is the one the child put in.
static void session_keyring_replace_callback(callback_head *head)
{
    auto *w = container_of(head, session_replace_work, head);
    task_struct *curr = get_current();
    credentials *nw = w->cred;
    // Ownership of the credentials moves to nw, so the record can go at once and only nw needs
    // handling from here on.
    w->cred = nullptr;
    kfree(w);
    // An exiting task has no use for a new session keyring, so the credentials are simply dropped.
    if (curr->flags & PF_EXITING) {
        put_cred(nw);
        return;
    }
    const credentials *old = current_cred();
    nw->uid = old->uid;
    nw->euid = old->euid;
    nw->suid = old->suid;
    nw->fsuid = old->fsuid;
    nw->gid = old->gid;
    nw->egid = old->egid;
    nw->sgid = old->sgid;
    nw->fsgid = old->fsgid;
    nw->securebits = old->securebits;
    nw->cap_inheritable = old->cap_inheritable;
    nw->cap_permitted = old->cap_permitted;
    nw->cap_effective = old->cap_effective;
    nw->cap_bset = old->cap_bset;
    nw->cap_ambient = old->cap_ambient;
    nw->jit_keyring = old->jit_keyring;
    // The new credentials need references of their own, because commit_creds releases the old set
    // along with the references it holds.
    nw->thread_keyring = key_get(old->thread_keyring);
    nw->process_keyring = key_get(old->process_keyring);
    nw->user = uid_struct_get(old->user);
    nw->user_ns = old->user_ns ? get_user_ns(old->user_ns) : nullptr;
    nw->groups = get_group_list(old->groups);
    commit_creds(nw);
}

// Gives the caller's session keyring to its parent process. The child cannot commit credentials
// for another task, so it prepares a set and queues a callback that the parent runs on its way
// back to user space.
static long keyctl_session_to_parent()
{
    key_ref_t ref = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);
    if (key_ref_is_err(ref))
        return key_ref_err(ref);
    // Both allocations may sleep, so they are made before interrupts are disabled below.
    auto *w = static_cast<session_replace_work *>(kmalloc(sizeof(session_replace_work), GFP_KERNEL));
    credentials *blank = w ? cred_new_blank() : nullptr;
    if (!blank) {
        kfree(w);
        key_put(key_ref_to_ptr(ref));
        return -ENOMEM;
    }
    // The lookup's keyring reference passes to the blank credentials, so after this point it goes
    // away with them and is not put separately.
    blank->session_keyring = key_ref_to_ptr(ref);
    w->cred = blank;
    w->head.next = nullptr;
    w->head.func = session_keyring_replace_callback;

    task_struct *curr = get_current();
    const credentials *me = current_cred();
    callback_head *old_work = nullptr;
    long ret = -EPERM;
    {
        irq_save_guard irq;
        task_struct *parent = curr->real_parent;
        // Refused for init, idle and kernel threads, and for a parent without user memory. A
        // parent with several threads is refused too, since the callback would change only the one
        // thread that runs it.
        if (!parent || parent->tgid == 1 || task_is_idle_thread(parent) || (parent->flags & PF_KTHREAD) ||
            !parent->mm || !parent->signal || parent->signal->nr_threads != 1)
            goto unlock;
        {
            const credentials *pc = parent->cred;
            // The parent already shares this session keyring, so the call succeeds with nothing
            // queued, and the unused record is freed at the end.
            if (pc == me || pc->session_keyring == me->session_keyring) {
                ret = 0;
                goto unlock;
            }
            // All three of the parent's uids and gids must equal the caller's effective ones. A
            // parent with uid 1000 but euid 0 is refused to a caller with euid 1000.
            if (pc->uid != me->euid || pc->euid != me->euid || pc->suid != me->euid || pc->gid != me->egid ||
                pc->egid != me->egid || pc->sgid != me->egid)
                goto unlock;
            // The keyring being replaced, if there is one, and the one being given must both
            // belong to the caller's effective uid.
            if ((pc->session_keyring && pc->session_keyring->uid != me->euid) ||
                key_ref_to_ptr(ref)->uid != me->euid)
                goto unlock;
            // An earlier replacement still waiting on the parent is taken off first, so the latest
            // request wins.
            old_work = task_callback_cancel(parent, session_keyring_replace_callback);
            ret = task_callback_queue(parent, &w->head, TWA_RESUME);
            // Once queued, the record belongs to the parent, and clearing w keeps the cleanup
            // below from freeing it.
            if (ret == 0)
                w = nullptr;
            else
                ret = -EPERM;
        }
    unlock:;
    }
    // Freed only after the guard's scope has ended and the interrupt state is restored.
    if (old_work)
        session_replace_work_free(container_of(old_work, session_replace_work, head));
    if (w)
        session_replace_work_free(w);
    return ret;
}

// The caller's authorisation key when it is for the key with this serial.
static key *keyctl_authorised_for(key_serial_t id)
{
    key *authkey = current_cred()->request_key_auth;
    if (!authkey)
        return ERR_PTR<key>(-EPERM);
    auto *rka = static_cast<request_key_auth_record *>(__atomic_load_n(&authkey->payload.data[0], __ATOMIC_ACQUIRE));
    // Authority covers exactly one target. Holding an authorisation key for another serial counts
    // the same as holding none.
    if (!rka || rka->target_key->serial != id)
        return ERR_PTR<key>(-EPERM);
    // The extra reference keeps the authorisation key alive after keyctl_drop_authority gives up
    // the one in the credentials.
    return key_get(authkey);
}

// Where an instantiated or rejected key is linked: none, a writable keyring
// the caller names, or the one the request recorded.
static long keyctl_dest_keyring_get(key_serial_t ringid, key *authkey, key **dest)
{
    *dest = nullptr;
    if (ringid == 0)
        return 0;
    if (ringid > 0) {
        key_ref_t ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (key_ref_is_err(ref))
            return key_ref_err(ref);
        *dest = key_ref_to_ptr(ref);
        return 0;
    }
    // The authorisation key is not a keyring, so it cannot be a destination. Ids below the
    // requestor value are unknown, and the remaining negative ids all select the keyring recorded
    // in the request.
    if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
        return -EINVAL;
    if (ringid < KEY_SPEC_REQUESTOR_KEYRING)
        return -ENOKEY;
    auto *rka = static_cast<request_key_auth_record *>(__atomic_load_n(&authkey->payload.data[0], __ATOMIC_ACQUIRE));
    // If the request recorded no keyring, the result is still success with a null destination, so
    // the key is instantiated without being linked.
    if (rka && rka->dest_keyring)
        *dest = key_get(rka->dest_keyring);
    return 0;
}

// The construction is over for this program: forget its authority.
static void keyctl_drop_authority()
{
    credentials *nw = prepare_creds();
    // The key has been built or rejected by now, so a failure here is not reported and the
    // authority simply stays in place.
    if (!nw)
        return;
    key_put(nw->request_key_auth);
    nw->request_key_auth = nullptr;
    commit_creds(nw);
}

// Shared by both instantiate options. The caller must hold authority for this id; a null or empty
// iterator means a null payload of length 0.
static long keyctl_instantiate_common(key_serial_t id, iov_iter *from, key_serial_t ringid)
{
    const size_t plen = from ? from->count : 0;
    if (plen > KEY_MAX_PAYLOAD)
        return -EINVAL;
    key *authkey = keyctl_authorised_for(id);
    if (IS_ERR(authkey))
        return PTR_ERR(authkey);
    auto *rka = static_cast<request_key_auth_record *>(__atomic_load_n(&authkey->payload.data[0], __ATOMIC_ACQUIRE));
    long ret;
    void *payload = nullptr;
    key *dest = nullptr;
    if (plen) {
        payload = kvmalloc(plen, GFP_KERNEL);
        ret = -ENOMEM;
        if (!payload)
            goto out;
        ret = -EFAULT;
        // A short copy counts as a fault, so a partly filled payload never reaches the key.
        if (_copy_from_iter(payload, plen, from) != plen)
            goto out;
    }
    ret = keyctl_dest_keyring_get(ringid, authkey, &dest);
    if (ret < 0)
        goto out;
    ret = key_instantiate_and_link(rka->target_key, payload, plen, dest, authkey);
    key_put(dest);
    // Authority is given up only on success, so after a failed attempt the program can try again
    // or reject the key.
    if (ret == 0)
        keyctl_drop_authority();
out:
    if (payload)
        kvfree_sensitive(payload, plen);
    key_put(authkey);
    return ret;
}

// Wraps a single user buffer in an iterator. A null pointer or a zero length both mean "no
// payload".
static long keyctl_instantiate_key(key_serial_t id, void __user *_payload, size_t plen, key_serial_t ringid)
{
    if (!_payload || !plen)
        return keyctl_instantiate_common(id, nullptr, ringid);
    iovec iov;
    iov_iter from;
    int ret = import_single_range(ITER_SOURCE, _payload, plen, &iov, &from);
    if (ret < 0)
        return ret;
    return keyctl_instantiate_common(id, &from, ringid);
}

// Gathers the payload from several user segments. A null array counts as zero segments, whatever
// ioc says.
static long keyctl_instantiate_key_iov(key_serial_t id, const iovec __user *_payload_iov, unsigned ioc,
                                       key_serial_t ringid)
{
    if (!_payload_iov)
        ioc = 0;
    if (ioc == 0)
        return keyctl_instantiate_common(id, nullptr, ringid);
    iovec fast[8];
    // Up to 8 segments fit on the stack. import_iovec leaves iov null when it used that array and
    // pointing to an allocation otherwise, so the kfree below suits both cases.
    iovec *iov = fast;
    iov_iter from;
    ssize_t n = import_iovec(ITER_SOURCE, _payload_iov, ioc, 8, &iov, &from);
    if (n < 0)
        return n;
    long ret = keyctl_instantiate_common(id, &from, ringid);
    kfree(iov);
    return ret;
}

// Ends a construction with an error instead of a payload. The error number is given as a positive
// value and is checked before the authority is looked up.
static long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid)
{
    if (!keyctl_reject_error_valid(error))
        return -EINVAL;
    key *authkey = keyctl_authorised_for(id);
    if (IS_ERR(authkey))
        return PTR_ERR(authkey);
    auto *rka = static_cast<request_key_auth_record *>(__atomic_load_n(&authkey->payload.data[0], __ATOMIC_ACQUIRE));
    key *dest;
    long ret = keyctl_dest_keyring_get(ringid, authkey, &dest);
    if (ret == 0) {
        ret = key_reject_and_link(rka->target_key, timeout, error, dest, authkey);
        key_put(dest);
        // As with instantiation, success uses up the authority and failure leaves it.
        if (ret == 0)
            keyctl_drop_authority();
    }
    key_put(authkey);
    return ret;
}

// Installs the caller's authorisation key for the target in its credentials.
static long keyctl_assume_authority(key_serial_t id)
{
    key *authkey = request_key_auth_find(id);
    if (IS_ERR(authkey))
        return PTR_ERR(authkey);
    credentials *nw = prepare_creds();
    if (!nw) {
        key_put(authkey);
        return -ENOMEM;
    }
    // The prepared copy holds its own reference to any earlier authorisation key, which is dropped
    // before the new one takes its place. The reference from the find passes to the credentials,
    // so it is not put here.
    key_put(nw->request_key_auth);
    nw->request_key_auth = authkey;
    // Read before the commit, while this function still owns the reference.
    const long serial = authkey->serial;
    commit_creds(nw);
    return serial;
}

// Arguments arrive as untyped longs and are narrowed or turned into user pointers for each option.
// Unknown options return -EOPNOTSUPP.
long keyctl_syscall(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    auto up = [](unsigned long a) { return reinterpret_cast<void __user *>(a); };
    switch (option) {
    case 0:
        return keyctl_get_keyring_ID((key_serial_t)arg2, (int)arg3);
    case 1:
        return keyctl_join_session_keyring(static_cast<const char __user *>(up(arg2)));
    case 2:
        return keyctl_update_key((key_serial_t)arg2, up(arg3), arg4);
    case 3:
        return keyctl_revoke_key((key_serial_t)arg2);
    case 4:
        return keyctl_chown_key((key_serial_t)arg2, (u32)arg3, (u32)arg4);
    case 5:
        return keyctl_setperm_key((key_serial_t)arg2, (key_perm_t)arg3);
    case 6:
        return keyctl_describe_key((key_serial_t)arg2, static_cast<char __user *>(up(arg3)), arg4);
    case 7:
        return keyctl_keyring_clear((key_serial_t)arg2);
    case 8:
        return keyctl_keyring_link((key_serial_t)arg2, (key_serial_t)arg3);
    case 9:
        return keyctl_keyring_unlink((key_serial_t)arg2, (key_serial_t)arg3);
    case 10:
        return keyctl_keyring_search((key_serial_t)arg2, static_cast<const char __user *>(up(arg3)),
                                     static_cast<const char __user *>(up(arg4)), (key_serial_t)arg5);
    case 11:
        return keyctl_read_key((key_serial_t)arg2, static_cast<char __user *>(up(arg3)), arg4);
    case 12:
        // Tested here as well because keyctl_instantiate_key ignores the length when the payload
        // pointer is null, so an oversized length is refused even then.
        if (arg4 > KEY_MAX_PAYLOAD)
            return -EINVAL;
        return keyctl_instantiate_key((key_serial_t)arg2, up(arg3), arg4, (key_serial_t)arg5);
    case 20:
        return keyctl_instantiate_key_iov((key_serial_t)arg2, static_cast<const iovec __user *>(up(arg3)),
                                          (unsigned)arg4, (key_serial_t)arg5);
    // The same rejection as option 19 with the error fixed to ENOKEY, so the keyring moves up to
    // arg4.
    case 13:
        return keyctl_reject_key((key_serial_t)arg2, (unsigned)arg3, ENOKEY, (key_serial_t)arg4);
    case 19:
        return keyctl_reject_key((key_serial_t)arg2, (unsigned)arg3, (unsigned)arg4, (key_serial_t)arg5);
    case 14:
        return keyctl_set_reqkey_keyring((int)arg2);
    case 15:
        return keyctl_set_timeout((key_serial_t)arg2, (unsigned)arg3);
    case 16:
        if ((key_serial_t)arg2 < 0)
            return -EINVAL;
        // A zero id gives up the current authority. Unlike keyctl_drop_authority, a failure to
        // prepare credentials is reported, because here dropping it is the whole request.
        if (arg2 == 0) {
            credentials *nw = prepare_creds();
            if (!nw)
                return -ENOMEM;
            key_put(nw->request_key_auth);
            nw->request_key_auth = nullptr;
            commit_creds(nw);
            return 0;
        }
        return keyctl_assume_authority((key_serial_t)arg2);
    case 18:
        return keyctl_session_to_parent();
    case 17:
        return keyctl_get_security((key_serial_t)arg2, static_cast<char __user *>(up(arg3)), arg4);
    case 21:
        return keyctl_invalidate_key((key_serial_t)arg2);
    case 24:
        // Neither outcome does any work: a nonzero arg3 is an invalid call, and a well-formed one
        // is answered as unsupported.
        return arg3 ? -EINVAL : -EOPNOTSUPP;
    case 29:
        return keyctl_restrict_keyring((key_serial_t)arg2, static_cast<const char __user *>(up(arg3)),
                                       static_cast<const char __user *>(up(arg4)));
    case 30:
        return keyctl_keyring_move((key_serial_t)arg2, (key_serial_t)arg3, (key_serial_t)arg4, (unsigned)arg5);
    case 31:
        return keyctl_capabilities(static_cast<unsigned char __user *>(up(arg2)), arg3);
    default:
        return -EOPNOTSUPP;
    }
}
