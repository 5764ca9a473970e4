// POSIX access control lists: the record, the two slots every inode caches,
// the validity and evaluation rules, the translation to and from mode bits,
// and the extended-attribute value in which lists are stored and exchanged.
#pragma once
#include <morvu/types.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/gfp.h>
#include <morvu/uidgid.h>

struct inode;
struct dentry;
struct user_namespace;
struct xattr_handler_rec;
using umode_t = unsigned short;

constexpr int ACL_TYPE_ACCESS = 0x8000;
constexpr int ACL_TYPE_DEFAULT = 0x4000;

constexpr u16 ACL_USER_OBJ = 0x01;
constexpr u16 ACL_USER = 0x02;
constexpr u16 ACL_GROUP_OBJ = 0x04;
constexpr u16 ACL_GROUP = 0x08;
constexpr u16 ACL_MASK = 0x10;
constexpr u16 ACL_OTHER = 0x20;

constexpr u16 ACL_READ = 4;
constexpr u16 ACL_WRITE = 2;
constexpr u16 ACL_EXECUTE = 1;

constexpr u32 ACL_UNDEFINED_ID = 0xffffffffu;

struct posix_acl_entry {
    u16 e_tag;
    u16 e_perm;
    u32 e_id; // the user id of ACL_USER, the group id of ACL_GROUP
};

struct posix_acl {
    refcount_t a_refcount;
    rcu_callback_node a_rcu;
    unsigned int a_count;
    posix_acl_entry a_entries[];
};
static_assert(sizeof(posix_acl_entry) == 8);
static_assert(sizeof(void *) != 4 || sizeof(posix_acl) == 16);

// The value form: a version word and 8 bytes per entry, little-endian.
constexpr u32 POSIX_ACL_XATTR_VERSION = 2;
constexpr size_t posix_acl_xattr_size(unsigned count) { return 4 + 8 * (size_t)count; }

// Slot values that are no list: not asked yet (all bits set) and a reader's
// sentinel (its task address plus 1); both are odd.
inline posix_acl *const ACL_NOT_CACHED = reinterpret_cast<posix_acl *>(~uintptr_t(0));
inline bool is_uncached_acl(const posix_acl *acl) { return reinterpret_cast<uintptr_t>(acl) & 1; }

void posix_acl_init(posix_acl *acl, unsigned count);
posix_acl *posix_acl_alloc(unsigned count, gfp_t flags);
posix_acl *acl_clone(const posix_acl *acl, gfp_t flags);
posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);
inline posix_acl *posix_acl_dup(posix_acl *acl)
{
    if (acl)
        refcount_inc(&acl->a_refcount);
    return acl;
}
// Frees the record after a grace period at the last reference; null passes.
void posix_acl_release(posix_acl *acl);

posix_acl *get_cached_acl_rcu(inode *in, int type);
posix_acl *get_cached_acl(inode *in, int type);
void set_cached_acl(inode *in, int type, posix_acl *acl);
void forget_cached_acl(inode *in, int type);
void forget_all_cached_acls(inode *in);
// Releases both slots of an inode going away.
void posix_acl_release_cached(inode *in);
// The inode's list of the type (referenced), null for none, or an error.
posix_acl *get_acl(inode *in, int type);

[[nodiscard]] int posix_acl_valid(user_namespace *ns, const posix_acl *acl);
[[nodiscard]] int posix_acl_equiv_mode(const posix_acl *acl, umode_t *mode);
// 0, -EACCES, or -EIO for a list it cannot read.
[[nodiscard]] int acl_permission_eval(const inode *in, const posix_acl *acl, int mask);
[[nodiscard]] int posix_acl_update_mode(inode *in, umode_t *mode, posix_acl **acl);
[[nodiscard]] int set_posix_acl(inode *in, int type, posix_acl *acl);
[[nodiscard]] int posix_acl_chmod(inode *in, umode_t mode);
[[nodiscard]] int __posix_acl_chmod(posix_acl **acl, gfp_t flags, umode_t mode);
[[nodiscard]] int posix_acl_create(inode *dir, umode_t *mode, posix_acl **default_acl, posix_acl **acl);
[[nodiscard]] int __posix_acl_create(posix_acl **acl, gfp_t flags, umode_t *mode);
// The set-ACL operation of memory-backed file systems.
[[nodiscard]] int mem_set_acl(inode *in, posix_acl *acl, int type);
// The lists of a new inode from its directory's default list.
[[nodiscard]] int acl_create_cached(inode *dir, inode *in);

// The value form: its size (written when buf is given), -ERANGE.
[[nodiscard]] int posix_acl_to_xattr(user_namespace *ns, const posix_acl *acl, void *buf, size_t size);
// The parsed list, null for none, or an error.
posix_acl *posix_acl_from_xattr(user_namespace *ns, const void *value, size_t size);
void posix_acl_fix_xattr_ids(user_namespace *to, user_namespace *from, void *value, size_t size);
void posix_acl_fix_from_user(void *value, size_t size);
void posix_acl_fix_to_user(void *value, size_t size);
// Whether the attribute name is one of the two list names.
bool posix_acl_xattr_name(const char *name);

extern const xattr_handler_rec posix_acl_access_xattr_handler;
extern const xattr_handler_rec posix_acl_default_xattr_handler;
