// POSIX ACLs over host inodes: the evaluation as a table of (list, caller)
// to allowed bits, the value form against setfacl's bytes (tests/data/acl),
// bad values, validity, and chmod and creation against the mode bits.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "seam/seam.h"
#include <morvu/fs.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/posix_acl.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/fs_struct.h>

namespace {

// Runs the ACL code on lists that are either written out entry by entry or parsed from recorded
// attribute bytes. A list is evaluated against an inode from file_of while as_caller has swapped
// the current task's credentials, or it is turned back into bytes and compared with a named
// fixture. The helpers clean up by scope: credentials are restored, cached lists dropped and list
// references released when the objects die. Tests that hold a raw list pointer release it
// themselves.
struct fixture {
    const char *name;
    const char *attr;
    unsigned mode;
    std::vector<u8> bytes;
};

// Variadic because the braced byte list contains commas, which the preprocessor would take for
// argument separators. The trailing comma lets the included rows stand one after another in the
// array.
#define ACL_FIXTURE(n, attribute, m, ...) {#n, attribute, m, std::vector<u8> __VA_ARGS__},
const fixture fixtures[] = {
#include "data/acl/acl_fixtures.inc"
};
#undef ACL_FIXTURE

const fixture &named(const char *name)
{
    for (const fixture &f : fixtures)
        if (!strcmp(f.name, name))
            return f;
    // An unknown name fails the test but still returns a valid reference, so the caller goes on
    // with the first row instead of crashing.
    ADD_FAILURE() << name;
    return fixtures[0];
}

// A caller with these fs ids and supplementary groups, and no capability.
struct as_caller {
    credentials ids;
    // Room for the group list header and up to eight ids behind it. The constructor does not check
    // the count, so callers must pass no more than eight groups.
    alignas(group_list) u8 groups_space[sizeof(group_list) + 8 * sizeof(kgid_t)];
    const credentials *saved;
    as_caller(kuid_t uid, kgid_t gid, std::initializer_list<kgid_t> groups = {})
    {
        task_struct *t = get_current();
        saved = t->cred;
        // Starting from a full copy gives sensible values to the fields that are not set below.
        memcpy(&ids, &init_credentials, sizeof(ids));
        // The object lives on the stack, so its count starts far above what a test can drop. A put
        // in the code under test then cannot bring it to zero and free it.
        atomic_set(&ids.usage, 1000);
        ids.uid = ids.euid = ids.suid = ids.fsuid = uid;
        ids.gid = ids.egid = ids.sgid = ids.fsgid = gid;
        ids.cap_effective = ids.cap_permitted = CAP_EMPTY_SET;
        auto *g = reinterpret_cast<group_list *>(groups_space);
        atomic_set(&g->usage, 1000);
        g->ngroups = 0;
        for (kgid_t x : groups)
            g->gid[g->ngroups++] = x;
        ids.groups = g;
        t->cred = &ids;
    }
    // Callers may nest as long as they end in reverse order, since each puts back the pointer it
    // found.
    ~as_caller() { get_current()->cred = saved; }
};

// Takes over one reference and drops it at scope end. Null and error pointers are left alone, so a
// parser result can be wrapped before it is checked.
struct acl_ptr {
    posix_acl *p;
    explicit acl_ptr(posix_acl *a) : p(a) {}
    ~acl_ptr()
    {
        if (!IS_ERR_OR_NULL(p))
            posix_acl_release(p);
    }
};

// Stores the entries in the order given, without sorting or checking them, so that a test can also
// build invalid lists. The caller owns the reference.
posix_acl *make(std::initializer_list<posix_acl_entry> entries)
{
    posix_acl *acl = posix_acl_alloc((unsigned)entries.size(), GFP_KERNEL);
    unsigned i = 0;
    for (const auto &e : entries)
        acl->a_entries[i++] = e;
    return acl;
}

// The id of entries whose tag names nobody in particular, such as the owner or other.
constexpr u32 X = ACL_UNDEFINED_ID;

// An inode with its own superblock. The inode points at the neighbouring member, so the object
// must stay where it was constructed.
struct file_of {
    super_block sb = {};
    inode in = {};
    file_of(kuid_t uid, kgid_t gid, umode_t mode)
    {
        sb.s_flags = SB_POSIXACL;
        sb.s_user_ns = &init_user_ns;
        in.i_sb = &sb;
        in.i_uid = uid;
        in.i_gid = gid;
        in.i_mode = mode;
        // This marker means "not looked up yet". Null would mean "known to have no list", and a
        // lookup would stop there.
        in.i_acl = in.i_default_acl = ACL_NOT_CACHED;
    }
    ~file_of() { posix_acl_release_cached(&in); }
};

// The bits of rwx the caller is allowed, by trying each alone.
unsigned allowed(const inode *in, const posix_acl *acl)
{
    unsigned bits = 0;
    // The result is a union of single requests. It does not promise that the same bits asked for
    // together are granted, because different group entries may have supplied them.
    for (unsigned b : {4u, 2u, 1u})
        if (acl_permission_eval(in, acl, (int)b) == 0)
            bits |= b;
    return bits;
}

TEST(PosixAcl, evaluation_table_of_list_and_caller_to_allowed_bits)
{
    // Owner 100, group 200: u::rw-, u:300:rwx, g::r--, g:400:-w-, m::r-x, o::--x
    acl_ptr full(make({{ACL_USER_OBJ, 6, X},
                       {ACL_USER, 7, 300},
                       {ACL_GROUP_OBJ, 4, X},
                       {ACL_GROUP, 2, 400},
                       {ACL_MASK, 5, X},
                       {ACL_OTHER, 1, X}}));
    // Without a mask: u::r--, g::-w-, o::r-x
    acl_ptr plain(make({{ACL_USER_OBJ, 4, X}, {ACL_GROUP_OBJ, 2, X}, {ACL_OTHER, 5, X}}));
    // The mask limits named users and all groups, but not the owner or other. User 300 has 7 and
    // the mask is 5, so 7 & 5 = 5 is left. Group 400 has 2, and 2 & 5 = 0 leaves nothing.
    struct {
        const posix_acl *acl;
        kuid_t uid;
        kgid_t gid;
        std::initializer_list<kgid_t> groups;
        unsigned bits;
        const char *why;
    } rows[] = {
        {full.p, 100, 1, {}, 6, "the owner's entry, unmasked"},
        {full.p, 300, 1, {}, 5, "a named user, masked to r-x"},
        {full.p, 300, 200, {400}, 5, "a named user wins over the groups"},
        {full.p, 500, 200, {}, 4, "the owning group, masked"},
        {full.p, 500, 1, {400}, 0, "a named group whose bit the mask removes"},
        {full.p, 500, 1, {200, 400}, 4, "of two groups the one granting the bit"},
        {full.p, 500, 1, {}, 1, "other, unmasked"},
        {full.p, 500, 200, {}, 4, "a matching group that refuses does not fall to other"},
        {plain.p, 100, 200, {}, 4, "the owner alone even if the group could write"},
        {plain.p, 500, 200, {}, 2, "the group without a mask"},
        {plain.p, 500, 9, {}, 5, "other"},
    };
    // The ids decide who matches the owner and owning-group entries. The mode plays no part in the
    // results: other gets 1 from the full list, though 0640 would give it nothing.
    file_of f(100, 200, 0640);
    for (const auto &r : rows) {
        as_caller who(r.uid, r.gid, r.groups);
        EXPECT_EQ(allowed(&f.in, r.acl), r.bits) << r.why;
    }
    // Wanting several bits at once needs all of them from one entry.
    as_caller who(500, 1, {200, 400});
    // Group 200 has only read and group 400 only write, so neither entry covers 6, and the bits
    // are not added up across entries.
    EXPECT_EQ(acl_permission_eval(&f.in, full.p, 6), -EACCES);
    // Caller 500 is not the owner, so the walk passes the first entry and reaches the unknown tag.
    // The answer is -EIO, which tells a malformed list from a plain refusal.
    acl_ptr broken(make({{ACL_USER_OBJ, 6, X}, {0x40, 7, X}}));
    EXPECT_EQ(acl_permission_eval(&f.in, broken.p, 4), -EIO) << "an unknown tag";
    acl_ptr no_other(make({{ACL_USER_OBJ, 6, X}}));
    EXPECT_EQ(acl_permission_eval(&f.in, no_other.p, 4), -EIO) << "no entry decides";
}

TEST(PosixAcl, setfacl_values_parse_validate_and_format_back_byte_for_byte)
{
    for (const fixture &fx : fixtures) {
        // An empty value parses to null, which the assertion below would report as a failure.
        if (fx.bytes.empty())
            continue;
        acl_ptr acl(posix_acl_from_xattr(&init_user_ns, fx.bytes.data(), fx.bytes.size()));
        ASSERT_FALSE(IS_ERR_OR_NULL(acl.p)) << fx.name;
        EXPECT_EQ(posix_acl_valid(&init_user_ns, acl.p), 0) << fx.name;
        // A zero-sized buffer asks for the length needed. A real buffer that is one byte short
        // gets -ERANGE.
        EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl.p, nullptr, 0), (int)fx.bytes.size()) << fx.name;
        std::vector<u8> out(fx.bytes.size());
        EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl.p, out.data(), out.size() - 1), -ERANGE) << fx.name;
        EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl.p, out.data(), out.size()), (int)out.size());
        EXPECT_EQ(out, fx.bytes) << fx.name;
        // Access lists carry the permission bits of the file's mode.
        if (!strcmp(fx.attr, "system.posix_acl_access")) {
            // Only the file type is set, so the permission bits compared below must come from the
            // list. The call fills them in even when it returns 1, meaning the list says more than
            // a mode can.
            umode_t mode = 0100000;
            EXPECT_EQ(posix_acl_equiv_mode(acl.p, &mode), 1) << fx.name;
            EXPECT_EQ(mode & 0777u, fx.mode) << fx.name;
        }
    }
    const fixture &u = named("user_read");
    acl_ptr acl(posix_acl_from_xattr(&init_user_ns, u.bytes.data(), u.bytes.size()));
    ASSERT_FALSE(IS_ERR_OR_NULL(acl.p));
    // The five are owner, user 1000, group, mask and other. The check also guards the indexing
    // below.
    ASSERT_EQ(acl.p->a_count, 5u);
    EXPECT_EQ(acl.p->a_entries[1].e_tag, ACL_USER);
    EXPECT_EQ(acl.p->a_entries[1].e_id, 1000u);
    EXPECT_EQ(acl.p->a_entries[1].e_perm, ACL_READ);
}

TEST(PosixAcl, bad_values_are_refused_by_the_parser_or_the_validity_rules)
{
    // A private copy, so that each case can damage one spot and start again from good bytes.
    const std::vector<u8> good = named("user_read").bytes;
    EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, nullptr, 0), nullptr) << "no value";
    const u8 header[] = {2, 0, 0, 0};
    EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, header, 4), nullptr) << "a header alone is no list";
    EXPECT_EQ(PTR_ERR(posix_acl_from_xattr(&init_user_ns, header, 3)), -EINVAL);
    // After the 4-byte header come entries of 8 bytes each, so 5 bytes leave a broken entry, just
    // as cutting off the last byte does.
    EXPECT_EQ(PTR_ERR(posix_acl_from_xattr(&init_user_ns, good.data(), 5)), -EINVAL);
    EXPECT_EQ(PTR_ERR(posix_acl_from_xattr(&init_user_ns, good.data(), good.size() - 1)), -EINVAL);
    std::vector<u8> v = good;
    v[0] = 1;
    EXPECT_EQ(PTR_ERR(posix_acl_from_xattr(&init_user_ns, v.data(), v.size())), -EOPNOTSUPP) << "version 1";
    v = good;
    // Skips the header and two entries, to the low byte of the third entry's tag.
    v[4 + 8 * 2] = 0x40;
    EXPECT_EQ(PTR_ERR(posix_acl_from_xattr(&init_user_ns, v.data(), v.size())), -EINVAL) << "unknown tag";
    v = good;
    // Skips the header, one entry, and the tag and permissions of the second, which leaves the
    // four id bytes of the named user.
    memset(&v[4 + 8 + 4], 0xff, 4);
    EXPECT_EQ(PTR_ERR(posix_acl_from_xattr(&init_user_ns, v.data(), v.size())), -EINVAL) << "unmappable id";

    // Lists that parse but are not valid.
    struct {
        std::initializer_list<posix_acl_entry> entries;
        const char *why;
    } invalid[] = {
        {{{ACL_USER_OBJ, 6, X}, {ACL_USER, 4, 7}, {ACL_USER, 2, 7}, {ACL_GROUP_OBJ, 0, X}, {ACL_MASK, 4, X},
          {ACL_OTHER, 0, X}},
         "a duplicate named user"},
        {{{ACL_USER_OBJ, 6, X}, {ACL_GROUP_OBJ, 0, X}, {ACL_GROUP, 4, 7}, {ACL_GROUP, 4, 7}, {ACL_MASK, 4, X},
          {ACL_OTHER, 0, X}},
         "a duplicate named group"},
        {{{ACL_USER_OBJ, 6, X}, {ACL_MASK, 4, X}, {ACL_OTHER, 0, X}}, "no group-owner"},
        {{{ACL_GROUP_OBJ, 6, X}, {ACL_OTHER, 0, X}}, "no user-owner"},
        {{{ACL_USER_OBJ, 6, X}, {ACL_GROUP_OBJ, 0, X}}, "no other"},
        {{{ACL_USER_OBJ, 6, X}, {ACL_USER, 4, 7}, {ACL_GROUP_OBJ, 0, X}, {ACL_OTHER, 0, X}}, "named without mask"},
        {{{ACL_USER_OBJ, 6, X}, {ACL_GROUP_OBJ, 0, X}, {ACL_OTHER, 0, X}, {ACL_MASK, 0, X}}, "after other"},
        {{{ACL_USER_OBJ, 8, X}, {ACL_GROUP_OBJ, 0, X}, {ACL_OTHER, 0, X}}, "permissions above 7"},
        {{{ACL_GROUP_OBJ, 0, X}, {ACL_USER_OBJ, 6, X}, {ACL_OTHER, 0, X}}, "out of order"},
    };
    for (const auto &c : invalid) {
        acl_ptr acl(make(c.entries));
        EXPECT_EQ(posix_acl_valid(&init_user_ns, acl.p), -EINVAL) << c.why;
    }
    // With no named user or group a mask is not required, so three entries are enough.
    acl_ptr minimal(make({{ACL_USER_OBJ, 6, X}, {ACL_GROUP_OBJ, 4, X}, {ACL_OTHER, 4, X}}));
    EXPECT_EQ(posix_acl_valid(&init_user_ns, minimal.p), 0);
    acl_ptr empty(posix_acl_alloc(0, GFP_KERNEL));
    EXPECT_EQ(posix_acl_valid(&init_user_ns, empty.p), -EINVAL);
}

TEST(PosixAcl, chmod_rewrites_the_mask_and_creation_narrows_list_and_mode)
{
    const fixture &u = named("user_read");
    posix_acl *acl = posix_acl_from_xattr(&init_user_ns, u.bytes.data(), u.bytes.size());
    // In a list with a mask, the group bits of the new mode go to the mask. Mode 0600 makes it 0,
    // so the named user's entry stays in the list but grants nothing.
    ASSERT_EQ(__posix_acl_chmod(&acl, GFP_KERNEL, 0600), 0);
    std::vector<u8> out(64);
    int n = posix_acl_to_xattr(&init_user_ns, acl, out.data(), out.size());
    // Trimmed to the length written, so that the comparison covers the size as well as the bytes.
    out.resize((size_t)n);
    EXPECT_EQ(out, named("after_chmod").bytes);
    posix_acl_release(acl);

    // A mode-equivalent list: the mode alone says it all.
    acl_ptr three(make({{ACL_USER_OBJ, 6, X}, {ACL_GROUP_OBJ, 4, X}, {ACL_OTHER, 4, X}}));
    umode_t mode = 0100000;
    EXPECT_EQ(posix_acl_equiv_mode(three.p, &mode), 0);
    EXPECT_EQ(mode, 0100644);

    // Creation below a directory with the setfacl default list.
    const fixture &d = named("dir_default");
    file_of dir(0, 0, 040755);
    posix_acl *def = posix_acl_from_xattr(&init_user_ns, d.bytes.data(), d.bytes.size());
    // The cache takes its own reference, so the test can drop the one from the parser at once.
    // Creation finds the default list in this slot.
    set_cached_acl(&dir.in, ACL_TYPE_DEFAULT, def);
    posix_acl_release(def);
    struct {
        umode_t mode;
        // A plain file gets only an access list. A directory also gets a default list to hand on
        // to its own children.
        const char *access, *inherited_default;
    } made[] = {{0100666, "file_inherited", nullptr}, {040777, "subdir_access", "subdir_default"}};
    for (const auto &m : made) {
        umode_t mode2 = m.mode;
        posix_acl *new_default, *new_access;
        ASSERT_EQ(posix_acl_create(&dir.in, &mode2, &new_default, &new_access), 0);
        EXPECT_EQ(mode2 & 0777u, named(m.access).mode) << m.access;
        ASSERT_NE(new_access, nullptr);
        // The previous pass shrank the vector, so it must be back at 64 bytes before that size is
        // passed on.
        out.assign(64, 0);
        out.resize((size_t)posix_acl_to_xattr(&init_user_ns, new_access, out.data(), 64));
        EXPECT_EQ(out, named(m.access).bytes) << m.access;
        if (m.inherited_default) {
            ASSERT_NE(new_default, nullptr);
            out.assign(64, 0);
            out.resize((size_t)posix_acl_to_xattr(&init_user_ns, new_default, out.data(), 64));
            EXPECT_EQ(out, named(m.inherited_default).bytes);
        } else {
            EXPECT_EQ(new_default, nullptr);
        }
        // Both lists belong to the caller. For the plain file the second call is given null.
        posix_acl_release(new_access);
        posix_acl_release(new_default);
    }
    // Without a default list the umask applies and no list is made.
    file_of bare(0, 0, 040755);
    // Null records that the directory is known to have no default list, so nothing is looked up.
    set_cached_acl(&bare.in, ACL_TYPE_DEFAULT, nullptr);
    umode_t m3 = 0100666;
    posix_acl *a3, *d3;
    ASSERT_EQ(posix_acl_create(&bare.in, &m3, &d3, &a3), 0);
    // With a umask of 022, for example, 0666 becomes 0644.
    EXPECT_EQ(m3, (umode_t)(0100666 & ~current_umask()));
    EXPECT_EQ(a3, nullptr);
    EXPECT_EQ(d3, nullptr);
}

TEST(PosixAcl, cache_slots_count_references_and_forget)
{
    file_of f(0, 0, 0100644);
    EXPECT_TRUE(is_uncached_acl(get_cached_acl(&f.in, ACL_TYPE_ACCESS)));
    posix_acl *acl = make({{ACL_USER_OBJ, 6, X}, {ACL_GROUP_OBJ, 4, X}, {ACL_OTHER, 4, X}});
    set_cached_acl(&f.in, ACL_TYPE_ACCESS, acl);
    // One reference is the creator's, the other the cache's. The lookup below adds a third for its
    // caller.
    EXPECT_EQ(atomic_read(&acl->a_refcount.refs), 2);
    posix_acl *got = get_acl(&f.in, ACL_TYPE_ACCESS);
    EXPECT_EQ(got, acl);
    EXPECT_EQ(atomic_read(&acl->a_refcount.refs), 3);
    posix_acl_release(got);
    forget_cached_acl(&f.in, ACL_TYPE_ACCESS);
    EXPECT_EQ(atomic_read(&acl->a_refcount.refs), 1);
    posix_acl_release(acl);
    // Without a get-ACL operation the first ask caches "none".
    inode_operations none = {};
    f.in.i_op = &none;
    EXPECT_EQ(get_acl(&f.in, ACL_TYPE_DEFAULT), nullptr);
    // The slot has gone from the "not looked up" marker to null, so later asks are answered from
    // the cache.
    EXPECT_EQ(f.in.i_default_acl, nullptr);
}

} // namespace
