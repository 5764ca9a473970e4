// The permission check applied to every access to a key, and the state a
// key must be in to be used.
#include "internal.h"
#include <morvu/cred.h>
#include <morvu/printk.h>

int key_task_permission(key_ref_t key_ref, const credentials *cred, key_need_perm need_perm)
{
    unsigned mask;
    switch (need_perm) {
    case KEY_NEED_VIEW:
        mask = 0x01;
        break;
    case KEY_NEED_READ:
        mask = 0x02;
        break;
    case KEY_NEED_WRITE:
        mask = 0x04;
        break;
    case KEY_NEED_SEARCH:
        mask = 0x08;
        break;
    case KEY_NEED_LINK:
        mask = 0x10;
        break;
    case KEY_NEED_SETATTR:
        mask = 0x20;
        break;
    case KEY_NEED_UNLINK:
    case KEY_SYSADMIN_OVERRIDE:
    case KEY_AUTHTOKEN_OVERRIDE:
    case KEY_DEFER_PERM_CHECK:
        return 0;
    default:
        pr_warn("keys: unknown permission %u asked\n", (unsigned)need_perm);
        return -EACCES;
    }

    return key_permits(key_ref, cred, mask) ? 0 : -EACCES;
}

int key_validate(const key *k)
{
    const unsigned long flags = READ_ONCE(k->flags);
    if (flags & (1ul << KEY_FLAG_INVALIDATED))
        return -ENOKEY;
    if (flags & ((1ul << KEY_FLAG_REVOKED) | (1ul << KEY_FLAG_DEAD)))
        return -EKEYREVOKED;
    const s64 expiry = READ_ONCE(k->expiry);
    if (expiry != KEY_EXPIRY_NEVER && expiry != 0 && key_now() >= expiry)
        return -EKEYEXPIRED;
    return 0;
}
