// POSIX access control lists: records freed after a grace period, the two
// slots each inode caches with the sentinel protocol of a slow read, the
// validity and evaluation rules, chmod and creation against mode bits, the
// little-endian value form, and the two attribute handlers.
#include <morvu/posix_acl.h>
#include <morvu/xattr.h>
#include <morvu/fs.h>
#include <morvu/dcache.h>
#include <morvu/cred.h>
#include <morvu/fs_struct.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>
#include <morvu/atomic.h>
#include <morvu/bug.h>
#include <morvu/err.h>

namespace {

// Keeps access lists in inode slots, checks them, and decides permissions and mode bits from them.
// Reads go through get_acl, which asks the file system when the slot is empty and claims the slot
// with a sentinel, so that a change made meanwhile is not overwritten by older data. A written
// attribute is parsed, then checked by set_posix_acl before the file system's set_acl sees it.
// Evaluation and the mode functions rely on the entry order that posix_acl_valid enforces. Lists
// are reference counted, and mode changes are applied to a clone because a cached list may have
// other readers.
posix_acl **acl_slot(inode *in, int type)
{
    switch (type) {
    case ACL_TYPE_ACCESS:
        return &in->i_acl;
    case ACL_TYPE_DEFAULT:
        return &in->i_default_acl;
    default:
        BUG();
    }
}

bool posix_acls_on(const inode *in) { return in->i_sb->s_flags & SB_POSIXACL; }

// Runs after the grace period, because get_cached_acl may still try the count of a list whose last
// reference has just gone.
void posix_acl_free_rcu(rcu_callback_node *head) { kfree(container_of(head, posix_acl, a_rcu)); }

// An odd value no list can have: the reading task's address plus 1.
posix_acl *reader_sentinel() { return reinterpret_cast<posix_acl *>(reinterpret_cast<uintptr_t>(get_current()) + 1); }

} // namespace

void posix_acl_init(posix_acl *acl, unsigned count)
{
    refcount_set(&acl->a_refcount, 1);
    acl->a_count = count;
}

// The entries come back unset and the caller must fill all of them. Failure gives null here, not
// an error pointer as in posix_acl_from_mode.
posix_acl *posix_acl_alloc(unsigned count, gfp_t flags)
{
    auto *acl = static_cast<posix_acl *>(kmalloc(sizeof(posix_acl) + count * sizeof(posix_acl_entry), flags));
    if (acl)
        posix_acl_init(acl, count);
    return acl;
}

posix_acl *acl_clone(const posix_acl *acl, gfp_t flags)
{
    // Null in, null out: a caller that reads null as out of memory has to pass a real list.
    if (!acl)
        return nullptr;
    size_t size = sizeof(posix_acl) + acl->a_count * sizeof(posix_acl_entry);
    auto *clone = static_cast<posix_acl *>(kmemdup(acl, size, flags));
    // The copied count belongs to the holders of the original; the clone starts with one of its
    // own.
    if (clone)
        refcount_set(&clone->a_refcount, 1);
    return clone;
}

// Builds the smallest valid list from the nine permission bits: 0754 gives the owner 7, the group
// 5 and others 4.
posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags)
{
    posix_acl *acl = posix_acl_alloc(3, flags);
    if (!acl)
        return ERR_PTR<posix_acl>(-ENOMEM);
    acl->a_entries[0] = {ACL_USER_OBJ, (u16)((mode >> 6) & 7), ACL_UNDEFINED_ID};
    acl->a_entries[1] = {ACL_GROUP_OBJ, (u16)((mode >> 3) & 7), ACL_UNDEFINED_ID};
    acl->a_entries[2] = {ACL_OTHER, (u16)(mode & 7), ACL_UNDEFINED_ID};
    return acl;
}

// Accepts null. The last reference only queues the free, since readers under rcu_read_lock may
// still hold the pointer.
void posix_acl_release(posix_acl *acl)
{
    if (acl && refcount_dec_and_test(&acl->a_refcount))
        call_rcu(&acl->a_rcu, posix_acl_free_rcu);
}

// The cache slots.

posix_acl *get_cached_acl_rcu(inode *in, int type) { return READ_ONCE(*acl_slot(in, type)); }

// Null means known to have no list. The marker and sentinels come back as they are, without a
// reference, so test the result with is_uncached_acl before using it.
posix_acl *get_cached_acl(inode *in, int type)
{
    posix_acl **p = acl_slot(in, type);
    posix_acl *acl;
    for (;;) {
        // Keeps a list that is being replaced in memory between loading the pointer and raising
        // its count.
        rcu_read_lock();
        acl = READ_ONCE(*p);
        // A count gone to zero is a list being replaced: read again.
        bool settled = !acl || is_uncached_acl(acl) || refcount_inc_not_zero(&acl->a_refcount);
        rcu_read_unlock();
        if (settled)
            return acl;
    }
}

// The slot gets a reference of its own and the caller keeps the one it had.
void set_cached_acl(inode *in, int type, posix_acl *acl)
{
    // The atomic swap hands the old list to exactly one caller, which drops it. Replacing a
    // sentinel makes that reader's final cmpxchg fail, so its older result is not cached.
    posix_acl *old = xchg(acl_slot(in, type), posix_acl_dup(acl));
    if (!is_uncached_acl(old))
        posix_acl_release(old);
}

void forget_cached_acl(inode *in, int type)
{
    posix_acl *old = xchg(acl_slot(in, type), ACL_NOT_CACHED);
    if (!is_uncached_acl(old))
        posix_acl_release(old);
}

void forget_all_cached_acls(inode *in)
{
    forget_cached_acl(in, ACL_TYPE_ACCESS);
    forget_cached_acl(in, ACL_TYPE_DEFAULT);
}

// Works without atomic swaps, so nobody else may be using the slots any more.
void posix_acl_release_cached(inode *in)
{
    if (!is_uncached_acl(in->i_acl))
        posix_acl_release(in->i_acl);
    if (!is_uncached_acl(in->i_default_acl))
        posix_acl_release(in->i_default_acl);
    in->i_acl = in->i_default_acl = ACL_NOT_CACHED;
}

// Returns a list the caller must release, null for none, or an error pointer. A cached answer is
// returned before the file system's ACL flag is looked at.
posix_acl *get_acl(inode *in, int type)
{
    posix_acl *acl = get_cached_acl(in, type);
    if (!is_uncached_acl(acl))
        return acl;
    if (!posix_acls_on(in))
        return nullptr;
    posix_acl **p = acl_slot(in, type);
    posix_acl *sentinel = reader_sentinel();
    // A slot holding anything but the marker is someone else's read.
    (void)cmpxchg(p, ACL_NOT_CACHED, sentinel);
    // The absence is cached as null, so the next call ends at the slot.
    if (!in->i_op->get_acl) {
        set_cached_acl(in, type, nullptr);
        return nullptr;
    }
    acl = in->i_op->get_acl(in, type);
    // Errors are not cached: the slot goes back to the marker if it still holds our sentinel, and
    // the next call tries again.
    if (IS_ERR(acl)) {
        (void)cmpxchg(p, sentinel, ACL_NOT_CACHED);
        return acl;
    }
    // A set or forget meanwhile wins over what was read.
    posix_acl_dup(acl);
    // One reference is for the caller and one for the slot. The slot's is given back when the
    // sentinel is no longer there.
    if (cmpxchg(p, sentinel, acl) != sentinel)
        posix_acl_release(acl);
    return acl;
}

// Rules.

int posix_acl_valid(user_namespace *ns, const posix_acl *acl)
{
    // Names the tag expected next. The order is owner, named users, owning group, named groups,
    // mask, other; named entries leave the state alone and so may repeat.
    enum { done, user_obj, user, group, other } state = user_obj;
    bool needs_mask = false;
    for (unsigned i = 0; i < acl->a_count; i++) {
        const posix_acl_entry *pa = &acl->a_entries[i];
        if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
            return -EINVAL;
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            if (state != user_obj)
                return -EINVAL;
            state = user;
            break;
        case ACL_USER:
        case ACL_GROUP: {
            const bool is_user = pa->e_tag == ACL_USER;
            if (state != (is_user ? user : group))
                return -EINVAL;
            if (is_user ? !kuid_has_mapping(ns, pa->e_id) : !kgid_has_mapping(ns, pa->e_id))
                return -EINVAL;
            // One entry per named user or group.
            for (unsigned j = 0; j < i; j++)
                if (acl->a_entries[j].e_tag == pa->e_tag && acl->a_entries[j].e_id == pa->e_id)
                    return -EINVAL;
            // Any named entry makes a mask compulsory. Without one, ACL_OTHER may follow the
            // owning group directly.
            needs_mask = true;
            break;
        }
        case ACL_GROUP_OBJ:
            if (state != user)
                return -EINVAL;
            state = group;
            break;
        case ACL_MASK:
            if (state != group)
                return -EINVAL;
            state = other;
            break;
        case ACL_OTHER:
            if (state != other && (state != group || needs_mask))
                return -EINVAL;
            state = done;
            break;
        default:
            return -EINVAL;
        }
        if (state == done && i + 1 < acl->a_count)
            return -EINVAL;
    }
    // An empty list or one without its ACL_OTHER entry never gets to done and is refused.
    return state == done ? 0 : -EINVAL;
}

// Returns 0 if the mode bits can say everything the list says, 1 if it has a mask or named
// entries, and an error for an unknown tag. A null list counts as equivalent and leaves the mode
// alone.
int posix_acl_equiv_mode(const posix_acl *acl, umode_t *mode_p)
{
    if (!acl)
        return 0;
    unsigned mode = 0;
    int not_equiv = 0;
    for (unsigned i = 0; i < acl->a_count; i++) {
        const posix_acl_entry *pa = &acl->a_entries[i];
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            mode |= (pa->e_perm & 7u) << 6;
            break;
        case ACL_GROUP_OBJ:
            mode |= (pa->e_perm & 7u) << 3;
            break;
        case ACL_OTHER:
            mode |= pa->e_perm & 7u;
            break;
        case ACL_MASK:
            // The mask replaces the owning group's bits: group rwx under mask r-- yields 0040.
            // This needs the mask to come after the group entry, as in a valid list.
            mode = (mode & ~0070u) | ((pa->e_perm & 7u) << 3);
            not_equiv = 1;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        default:
            return -EINVAL;
        }
    }
    // File type, setuid, setgid and sticky bits pass through; only the nine permission bits are
    // replaced.
    if (mode_p)
        *mode_p = (umode_t)((*mode_p & ~0777u) | mode);
    return not_equiv;
}

// Gives 0 or -EACCES, and -EIO for a list with an unknown tag or no deciding entry. The owner and
// a named user are settled by their own entry, even when a later one would allow more.
int acl_permission_eval(const inode *in, const posix_acl *acl, int mask)
{
    const unsigned want = (unsigned)mask & 7;
    const posix_acl_entry *end = acl->a_entries + acl->a_count;
    bool group_matched = false;
    const posix_acl_entry *pa;
    for (pa = acl->a_entries; pa < end; pa++) {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            // The owner's entry is not limited by the mask, so this skips the mask search.
            if (in->i_uid == current_fsuid())
                goto decide;
            break;
        case ACL_USER:
            if (pa->e_id == current_fsuid())
                goto decide_masked;
            break;
        case ACL_GROUP_OBJ:
        case ACL_GROUP:
            if (in_group_p(pa->e_tag == ACL_GROUP_OBJ ? in->i_gid : pa->e_id)) {
                group_matched = true;
                // A group entry that falls short does not end the search, as another group may
                // grant all of it. Rights are not added up: read from one group and write from
                // another do not allow both.
                if ((pa->e_perm & want) == want)
                    goto decide_masked;
            }
            break;
        case ACL_MASK:
            break;
        case ACL_OTHER:
            // Once a group has matched, the entry for others no longer applies, even if it would
            // allow the access.
            if (group_matched)
                return -EACCES;
            goto decide;
        default:
            return -EIO;
        }
    }
    return -EIO;

decide_masked:
    // The mask comes after users and groups, so searching behind pa is enough. For a write (2), an
    // rw- entry (6) under mask r-- (4) gives 6 & 4 & 2 = 0 and is refused. A list without a mask
    // falls through to the plain test.
    for (const posix_acl_entry *m = pa + 1; m < end; m++) {
        if (m->e_tag == ACL_MASK)
            return (pa->e_perm & m->e_perm & want) == want ? 0 : -EACCES;
    }
decide:
    return (pa->e_perm & want) == want ? 0 : -EACCES;
}

int posix_acl_update_mode(inode *in, umode_t *mode_p, posix_acl **acl)
{
    umode_t mode = in->i_mode;
    int err = posix_acl_equiv_mode(*acl, &mode);
    if (err < 0)
        return err;
    // The mode alone is enough, so no list needs storing. The pointer is only overwritten, not
    // released: the caller must still hold the reference elsewhere.
    if (err == 0)
        *acl = nullptr;
    // Setgid survives only for a caller in the file's group or with CAP_FSETID.
    if (!in_group_p(in->i_gid) && !capable_wrt_inode_uidgid(in, CAP_FSETID))
        mode &= (umode_t)~S_ISGID;
    *mode_p = mode;
    return 0;
}

// A null acl asks for removal. The caller's reference is not consumed here.
int set_posix_acl(inode *in, int type, posix_acl *acl)
{
    if (!posix_acls_on(in) || !in->i_op->set_acl)
        return -EOPNOTSUPP;
    // Only directories have a default list, so removing one from anything else is trivially done,
    // while setting one is refused.
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(in->i_mode))
        return acl ? -EACCES : 0;
    if (!inode_owner_or_capable(in))
        return -EPERM;
    // Checked here, before the file system sees the list, because the functions that evaluate it
    // depend on its order.
    if (acl) {
        int err = posix_acl_valid(in->i_sb->s_user_ns, acl);
        if (err)
            return err;
    }
    return in->i_op->set_acl(in, acl, type);
}

namespace {

// The list's owner, group (or mask) and other entries take the mode's bits.
int acl_chmod_masq(posix_acl *acl, umode_t mode)
{
    posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    for (unsigned i = 0; i < acl->a_count; i++) {
        posix_acl_entry *pa = &acl->a_entries[i];
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            pa->e_perm = (u16)((mode >> 6) & 7);
            break;
        case ACL_USER:
        case ACL_GROUP:
            break;
        case ACL_GROUP_OBJ:
            group_obj = pa;
            break;
        case ACL_MASK:
            mask_obj = pa;
            break;
        case ACL_OTHER:
            pa->e_perm = (u16)(mode & 7);
            break;
        default:
            return -EIO;
        }
    }
    // A mask, if present, takes the group bits and the owning group's entry stays as it is. With
    // mode 0640, a list with group rwx and mask rwx ends with mask r-- and group still rwx.
    posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
    if (!g)
        return -EIO;
    g->e_perm = (u16)((mode >> 3) & 7);
    return 0;
}

// Narrows the list and the mode to what both allow; 1 when the list says
// more than the mode.
int acl_apply_create_mode(posix_acl *acl, umode_t *mode_p)
{
    unsigned mode = *mode_p;
    int not_equiv = 0;
    posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    for (unsigned i = 0; i < acl->a_count; i++) {
        posix_acl_entry *pa = &acl->a_entries[i];
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            // Entry and mode shrink to what they share: an r-x entry (5) under mode 0644 (6)
            // leaves 4 in both. The ~0700u keeps the other mode bits out of it.
            pa->e_perm &= (u16)((mode >> 6) & 7);
            mode &= (pa->e_perm << 6) | ~0700u;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        case ACL_GROUP_OBJ:
            group_obj = pa;
            break;
        case ACL_OTHER:
            pa->e_perm &= (u16)(mode & 7);
            mode &= pa->e_perm | ~0007u;
            break;
        case ACL_MASK:
            mask_obj = pa;
            not_equiv = 1;
            break;
        default:
            return -EIO;
        }
    }
    // As with chmod, the mask stands in for the owning group, whose own entry then keeps its bits.
    posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
    if (!g)
        return -EIO;
    g->e_perm &= (u16)((mode >> 3) & 7);
    mode &= (g->e_perm << 3) | ~0070u;
    *mode_p = (umode_t)((*mode_p & ~0777u) | (mode & 0777u));
    return not_equiv;
}

} // namespace

// Swaps *acl for a changed clone. The old reference is given up in every case, and on failure *acl
// is null, so the caller has nothing left to release.
int __posix_acl_chmod(posix_acl **acl, gfp_t flags, umode_t mode)
{
    posix_acl *clone = acl_clone(*acl, flags);
    int err = -ENOMEM;
    if (clone) {
        err = acl_chmod_masq(clone, mode);
        if (err) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

// Brings the stored access list in line with mode; the inode's own mode is not touched here.
int posix_acl_chmod(inode *in, umode_t mode)
{
    if (!posix_acls_on(in))
        return 0;
    if (!in->i_op->set_acl)
        return -EOPNOTSUPP;
    posix_acl *acl = get_acl(in, ACL_TYPE_ACCESS);
    // A file system that reports no support for lists has nothing to update, so that counts as
    // success.
    if (IS_ERR(acl))
        return PTR_ERR(acl) == -EOPNOTSUPP ? 0 : (int)PTR_ERR(acl);
    if (!acl)
        return 0;
    int err = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
    // __posix_acl_chmod has already dropped the reference and set acl to null.
    if (err)
        return err;
    err = in->i_op->set_acl(in, acl, ACL_TYPE_ACCESS);
    posix_acl_release(acl);
    return err;
}

// Handles references as __posix_acl_chmod does. On success 1 means the list says more than the
// mode, and 0 that the narrowed mode is enough.
int __posix_acl_create(posix_acl **acl, gfp_t flags, umode_t *mode)
{
    posix_acl *clone = acl_clone(*acl, flags);
    int err = -ENOMEM;
    if (clone) {
        err = acl_apply_create_mode(clone, mode);
        if (err < 0) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

// Derives a new object's mode and lists from its directory's default list. Each list handed back
// carries a reference the caller must drop; null means none is needed.
int posix_acl_create(inode *dir, umode_t *mode, posix_acl **default_acl, posix_acl **acl)
{
    *default_acl = nullptr;
    *acl = nullptr;
    // On this path the mode comes back without the umask applied.
    if (S_ISLNK(*mode) || !posix_acls_on(dir))
        return 0;
    posix_acl *p = get_acl(dir, ACL_TYPE_DEFAULT);
    if (IS_ERR(p) && PTR_ERR(p) != -EOPNOTSUPP)
        return (int)PTR_ERR(p);
    // The umask counts only when there is no default list; otherwise that list narrows the mode
    // instead.
    if (IS_ERR_OR_NULL(p)) {
        *mode &= (umode_t)~current_umask();
        return 0;
    }
    // The default list may be cached and shared, so the narrowing works on a copy.
    posix_acl *clone = acl_clone(p, GFP_NOFS);
    if (!clone) {
        posix_acl_release(p);
        return -ENOMEM;
    }
    int ret = acl_apply_create_mode(clone, mode);
    if (ret < 0) {
        posix_acl_release(clone);
        posix_acl_release(p);
        return ret;
    }
    // The narrowed mode already says everything, so the new object needs no access list.
    if (ret == 0)
        posix_acl_release(clone);
    else
        *acl = clone;
    // Only a new directory hands the default list on; the reference in p moves to the caller with
    // it.
    if (S_ISDIR(*mode))
        *default_acl = p;
    else
        posix_acl_release(p);
    return 0;
}

// Keeps the list in the inode's slot and writes it nowhere else. An access list is turned into a
// mode first, so a bad tag fails before anything on the inode has changed.
int mem_set_acl(inode *in, posix_acl *acl, int type)
{
    if (type == ACL_TYPE_ACCESS) {
        umode_t mode;
        int err = posix_acl_update_mode(in, &mode, &acl);
        if (err)
            return err;
        in->i_mode = mode;
    }
    in->i_ctime = current_time(in);
    set_cached_acl(in, type, acl);
    return 0;
}

int acl_create_cached(inode *dir, inode *in)
{
    posix_acl *default_acl, *acl;
    umode_t mode = in->i_mode;
    int err = posix_acl_create(dir, &mode, &default_acl, &acl);
    if (err)
        return err;
    in->i_mode = mode;
    // Null results are cached as well, so get_acl can answer from the slot without asking the file
    // system.
    set_cached_acl(in, ACL_TYPE_DEFAULT, default_acl);
    set_cached_acl(in, ACL_TYPE_ACCESS, acl);
    // The slots hold references of their own by now, so those from posix_acl_create are dropped.
    posix_acl_release(default_acl);
    posix_acl_release(acl);
    return 0;
}

// The value form.

int posix_acl_to_xattr(user_namespace *ns, const posix_acl *acl, void *buf, size_t size)
{
    // Four bytes of version and eight for each entry: three entries take 28. A null buf only asks
    // for this size.
    const size_t real = posix_acl_xattr_size(acl->a_count);
    if (!buf)
        return (int)real;
    if (real > size)
        return -ERANGE;
    auto *p = static_cast<u8 *>(buf);
    put_unaligned_le32(POSIX_ACL_XATTR_VERSION, p);
    p += 4;
    for (unsigned i = 0; i < acl->a_count; i++, p += 8) {
        const posix_acl_entry *pa = &acl->a_entries[i];
        // Only named users and groups carry an id; the other entries are written with the
        // undefined one.
        u32 id = ACL_UNDEFINED_ID;
        if (pa->e_tag == ACL_USER)
            id = from_kuid(ns, pa->e_id);
        else if (pa->e_tag == ACL_GROUP)
            id = from_kgid(ns, pa->e_id);
        put_unaligned_le16(pa->e_tag, p);
        put_unaligned_le16(pa->e_perm, p + 2);
        put_unaligned_le32(id, p + 4);
    }
    return (int)real;
}

// Null means no list: no value, or a header without entries. Size, version, tags and id mappings
// are checked here; entry order and permission bits are left to posix_acl_valid.
posix_acl *posix_acl_from_xattr(user_namespace *ns, const void *value, size_t size)
{
    if (!value)
        return nullptr;
    if (size < 4)
        return ERR_PTR<posix_acl>(-EINVAL);
    auto *p = static_cast<const u8 *>(value);
    if (get_unaligned_le32(p) != POSIX_ACL_XATTR_VERSION)
        return ERR_PTR<posix_acl>(-EOPNOTSUPP);
    size -= 4;
    p += 4;
    // The rest must be whole entries: 28 bytes leave 24 and give three, while 30 leave 26 and are
    // refused.
    if (size % 8)
        return ERR_PTR<posix_acl>(-EINVAL);
    const unsigned count = (unsigned)(size / 8);
    if (!count)
        return nullptr;
    posix_acl *acl = posix_acl_alloc(count, GFP_NOFS);
    if (!acl)
        return ERR_PTR<posix_acl>(-ENOMEM);
    for (unsigned i = 0; i < count; i++, p += 8) {
        posix_acl_entry *pa = &acl->a_entries[i];
        pa->e_tag = get_unaligned_le16(p);
        pa->e_perm = get_unaligned_le16(p + 2);
        pa->e_id = ACL_UNDEFINED_ID;
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
        case ACL_GROUP_OBJ:
        case ACL_MASK:
        case ACL_OTHER:
            break;
        case ACL_USER:
            pa->e_id = make_kuid(ns, get_unaligned_le32(p + 4));
            // An id without a mapping in ns fails the whole value instead of dropping just this
            // entry.
            if (pa->e_id == INVALID_UID)
                goto fail;
            break;
        case ACL_GROUP:
            pa->e_id = make_kgid(ns, get_unaligned_le32(p + 4));
            if (pa->e_id == INVALID_GID)
                goto fail;
            break;
        default:
            goto fail;
        }
    }
    return acl;
fail:
    posix_acl_release(acl);
    return ERR_PTR<posix_acl>(-EINVAL);
}

// Rewrites the ids in place, so the size stays the same. A malformed value is left untouched and
// no error is reported; posix_acl_from_xattr reports it when the value is parsed.
void posix_acl_fix_xattr_ids(user_namespace *to, user_namespace *from, void *value, size_t size)
{
    if (!value || size < posix_acl_xattr_size(1) || (size - 4) % 8)
        return;
    auto *p = static_cast<u8 *>(value);
    if (get_unaligned_le32(p) != POSIX_ACL_XATTR_VERSION)
        return;
    for (size_t i = 0, n = (size - 4) / 8; i < n; i++) {
        u8 *e = p + 4 + 8 * i;
        u16 tag = get_unaligned_le16(e);
        u32 id = get_unaligned_le32(e + 4);
        if (tag == ACL_USER)
            put_unaligned_le32(from_kuid(to, make_kuid(from, id)), e + 4);
        else if (tag == ACL_GROUP)
            put_unaligned_le32(from_kgid(to, make_kgid(from, id)), e + 4);
    }
}

// Translates from the caller's name space to the initial one, which is what the set handler parses
// with. In the initial name space the ids already fit.
void posix_acl_fix_from_user(void *value, size_t size)
{
    user_namespace *ns = current_user_ns();
    if (ns != &init_user_ns)
        posix_acl_fix_xattr_ids(&init_user_ns, ns, value, size);
}

// The reverse way, for a value that the get handler has written with ids of the initial name
// space.
void posix_acl_fix_to_user(void *value, size_t size)
{
    user_namespace *ns = current_user_ns();
    if (ns != &init_user_ns)
        posix_acl_fix_xattr_ids(ns, &init_user_ns, value, size);
}

bool posix_acl_xattr_name(const char *name)
{
    return !strcmp(name, "system.posix_acl_access") || !strcmp(name, "system.posix_acl_default");
}

// The attribute handlers.

namespace {

bool posix_acl_list_check(dentry *d) { return d->d_sb->s_flags & SB_POSIXACL; }

// h->flags carries the list type, so one function serves both attributes. A null buf gives the
// size needed.
int posix_acl_xattr_get_handler(const xattr_handler_rec *h, dentry *, inode *in, const char *, void *buf, size_t size)
{
    if (!posix_acls_on(in) || S_ISLNK(in->i_mode))
        return -EOPNOTSUPP;
    posix_acl *acl = get_acl(in, h->flags);
    if (IS_ERR(acl))
        return (int)PTR_ERR(acl);
    if (!acl)
        return -ENODATA;
    int err = posix_acl_to_xattr(&init_user_ns, acl, buf, size);
    posix_acl_release(acl);
    return err;
}

int posix_acl_xattr_set_handler(const xattr_handler_rec *h, dentry *, inode *in, const char *, const void *value,
                                size_t size, int)
{
    posix_acl *acl = nullptr;
    // Without a value acl stays null, which set_posix_acl takes as a request to remove the list.
    if (value) {
        acl = posix_acl_from_xattr(&init_user_ns, value, size);
        if (IS_ERR(acl))
            return (int)PTR_ERR(acl);
    }
    int err = set_posix_acl(in, h->flags, acl);
    // Dropped on success and failure alike, so a set_acl that keeps the list must take its own
    // reference, as mem_set_acl does through set_cached_acl.
    posix_acl_release(acl);
    return err;
}

} // namespace

// Differs from the default record only in name and type; the type reaches the shared handlers
// through flags.
constinit const xattr_handler_rec posix_acl_access_xattr_handler = {
    .name = "system.posix_acl_access",
    .flags = ACL_TYPE_ACCESS,
    .list = posix_acl_list_check,
    .get = posix_acl_xattr_get_handler,
    .set = posix_acl_xattr_set_handler,
};

constinit const xattr_handler_rec posix_acl_default_xattr_handler = {
    .name = "system.posix_acl_default",
    .flags = ACL_TYPE_DEFAULT,
    .list = posix_acl_list_check,
    .get = posix_acl_xattr_get_handler,
    .set = posix_acl_xattr_set_handler,
};
