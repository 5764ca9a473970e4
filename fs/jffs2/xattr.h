// Extended attributes of JFFS2: datum nodes hold one name/value pair under
// an xattr id and are shared by every inode bound to that pair; reference
// nodes bind an inode number to an id. Both records begin like an inode
// cache (a null word, the node chain, the class), so node references can
// name them as owners.
#pragma once
#include "nodelist.h"
#include <morvu/atomic.h>

struct xattr_handler_rec;
struct dentry;

constexpr u8 XDATUM_HOT = 0x01;
constexpr u8 XDATUM_BOUND = 0x02;
constexpr u8 XDATUM_DEAD = 0x40;
constexpr u8 XDATUM_INVALID = 0x80;
constexpr u32 XREF_DELETED_MARK = 1;
constexpr u8 JFFS2_XPREFIX_USER = 1;
constexpr u8 JFFS2_XPREFIX_TRUSTED = 5;
constexpr u32 XATTRINDEX_HASHSIZE = 57;
constexpr u32 XREF_TMPHASH_SIZE = 128;
constexpr u32 XDATUM_MEM_LIMIT = 32768;

struct jffs2_xattr_datum {
    void *always_null;
    jffs2_node_ref *node;
    u8 class_kind;
    u8 flags;
    u16 xprefix;
    list_head xindex;
    atomic_t refcnt;
    u32 xid;
    u32 version;
    u32 data_crc;
    u32 hashkey;
    char *xname;
    u32 name_len;
    char *xvalue;
    u32 value_len;
};

struct jffs2_xattr_ref {
    void *always_null;
    jffs2_node_ref *node;
    u8 class_kind;
    u8 flags;
    u32 xseqno;
    union {
        jffs2_inode_cache *ic;
        u32 ino;
    };
    union {
        jffs2_xattr_datum *xd;
        u32 xid;
    };
    jffs2_xattr_ref *next;
};

static_assert(offsetof(jffs2_xattr_datum, node) == offsetof(jffs2_inode_cache, nodes)
              && offsetof(jffs2_xattr_datum, class_kind) == offsetof(jffs2_inode_cache, class_kind));
static_assert(offsetof(jffs2_xattr_ref, node) == offsetof(jffs2_inode_cache, nodes)
              && offsetof(jffs2_xattr_ref, class_kind) == offsetof(jffs2_inode_cache, class_kind));

// The record as the owner a node reference names.
inline jffs2_inode_cache *jffs2_owner(jffs2_xattr_datum *xd) { return reinterpret_cast<jffs2_inode_cache *>(xd); }
inline jffs2_inode_cache *jffs2_owner(jffs2_xattr_ref *ref) { return reinterpret_cast<jffs2_inode_cache *>(ref); }

// nodes.cpp: the records' slab caches; a datum comes zeroed, class 1, its
// chain ending at itself; a reference likewise with class 2.
jffs2_xattr_datum *jffs2_alloc_xattr_datum();
void jffs2_free_xattr_datum(jffs2_xattr_datum *xd);
jffs2_xattr_ref *jffs2_alloc_xattr_ref();
void jffs2_free_xattr_ref(jffs2_xattr_ref *ref);

// Mount set-up and the undoing of everything built on it.
void jffs2_xattr_setup(jffs2_mount_info *c);
void jffs2_xattr_teardown(jffs2_mount_info *c);

// The scan and the summaries: the datum of xid, made when new; an error
// pointer for -ENOMEM.
jffs2_xattr_datum *jffs2_xdatum_create(jffs2_mount_info *c, u32 xid, u32 version);
// The build after the scan: merge, bind and sort what the scan found.
[[nodiscard]] int jffs2_build_xattr_subsystem(jffs2_mount_info *c);

// The inode life cycle.
[[nodiscard]] int jffs2_xattr_inode_check(jffs2_mount_info *c, jffs2_inode_cache *ic);
void jffs2_xattr_inode_delete(jffs2_mount_info *c, jffs2_inode_cache *ic);
void jffs2_xattr_inode_free(jffs2_mount_info *c, jffs2_inode_cache *ic);

// The collector and the eraser.
[[nodiscard]] int jffs2_garbage_collect_xattr_datum(jffs2_mount_info *c, jffs2_xattr_datum *xd, jffs2_node_ref *raw);
[[nodiscard]] int jffs2_garbage_collect_xattr_ref(jffs2_mount_info *c, jffs2_xattr_ref *ref, jffs2_node_ref *raw);
int jffs2_xattr_verify_pending(jffs2_mount_info *c);
void jffs2_xdatum_release(jffs2_mount_info *c, jffs2_xattr_datum *xd);
void jffs2_xref_release(jffs2_mount_info *c, jffs2_xattr_ref *ref);

// The attribute operations: get and set by name space number and name
// without its prefix (a null value removes), and the list of names.
[[nodiscard]] int jffs2_xattr_read(jffs2_mount_info *c, jffs2_inode_cache *ic, int xprefix, const char *name,
                                   char *buffer, size_t size);
[[nodiscard]] int do_jffs2_setxattr(jffs2_mount_info *c, jffs2_inode_cache *ic, int xprefix, const char *name,
                                    const char *buffer, size_t size, int flags);
ssize_t jffs2_listxattr(dentry *d, char *buffer, size_t size);
extern const xattr_handler_rec *const jffs2_xattr_handlers[];
