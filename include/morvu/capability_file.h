// The "security.capability" attribute: its stored forms and the id
// conversions between the file system's user namespace and a caller's.
#pragma once
#include <morvu/cred.h>

constexpr u32 VFS_CAP_REVISION_MASK = 0xff000000;
constexpr u32 VFS_CAP_REVISION_1 = 0x01000000;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000;
constexpr u32 VFS_CAP_REVISION_3 = 0x03000000;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
constexpr size_t XATTR_CAPS_SZ_1 = 12;
constexpr size_t XATTR_CAPS_SZ_2 = 20;
constexpr size_t XATTR_CAPS_SZ_3 = 24;
constexpr size_t XATTR_CAPS_SZ_MAX = XATTR_CAPS_SZ_3;

// A decoded value; rootid is the kernel uid of the owning root.
struct file_caps {
    u32 magic_etc;
    cap_set permitted;
    cap_set inheritable;
    kuid_t rootid;
};

struct dentry;

// The attribute of d's inode as it applies to the current task: 0,
// -ENODATA (none, or owned by a root outside the task's namespaces),
// -EINVAL or the read error.
[[nodiscard]] int file_caps_read(dentry *d, file_caps *out);
// A "security.capability" read through the reader's namespace: the size
// (20 or 24; with size 0 nothing is copied) or an error.
[[nodiscard]] ssize_t file_caps_getxattr(dentry *d, void *buf, size_t size);
// Checks a value being set and moves its root into the file system's ids;
// *value may then point at buf. The size to store or an error.
[[nodiscard]] int file_caps_convert_on_set(dentry *d, const void **value, size_t size, u8 buf[XATTR_CAPS_SZ_MAX]);
// 1 when d's inode carries a non-empty "security.capability", 0 when it
// carries none (or its file system keeps no attributes), else the error.
[[nodiscard]] int inode_has_file_caps(dentry *d);
// Who may set or remove a "security." name: 0 or -EPERM (-EINVAL without inode).
[[nodiscard]] int security_xattr_set_permission(dentry *d, const char *name, const void *value, size_t size);
[[nodiscard]] int security_xattr_remove_permission(dentry *d, const char *name);
// Decode a stored value whose root uid is named in fs_ns: 0 or -EINVAL.
[[nodiscard]] int file_caps_decode(const void *value, size_t size, const user_namespace *fs_ns, file_caps *out);
// Whether the kernel uid root is uid 0 of ns or of one of its ancestors.
bool file_caps_root_owns(const user_namespace *ns, kuid_t root);
// The value as a reader in reader_ns sees it, written to out: 20, 24,
// -EINVAL (not a 20-byte revision 2 or 24-byte revision 3) or -EOVERFLOW.
[[nodiscard]] int file_caps_encode_for_reader(const void *value, size_t size, const user_namespace *fs_ns,
                                              const user_namespace *reader_ns, u8 out[XATTR_CAPS_SZ_MAX]);
// The value to store for a setter in caller_ns: 20 when keep_v2 and the
// value is a 20-byte revision 2 (kept as it is), else 24 with the root
// uid moved into fs_ns, or -EINVAL.
[[nodiscard]] int file_caps_encode_for_store(const void *value, size_t size, const user_namespace *caller_ns,
                                             const user_namespace *fs_ns, bool keep_v2,
                                             u8 out[XATTR_CAPS_SZ_MAX]);
