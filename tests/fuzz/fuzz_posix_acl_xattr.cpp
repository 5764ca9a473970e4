// Arbitrary ACL attribute values through the parser: a parsed list formats
// to a value that parses to the same list, a valid one evaluates to 0 or
// -EACCES for any caller, and chmod and creation keep it valid.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include "host_names.h"
#undef EDEADLOCK
#include <morvu/fs.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/posix_acl.h>
#include <morvu/err.h>

// Takes the whole input as one attribute value and tests the round trip first, on every list that
// parses. Only a list that also passes validation goes on to the permission checks, made while the
// current task borrows a stack copy of the credentials, and then to the two mode changes, each on
// a reference of its own.
struct kernel_sections;
void arch_kernel_sections(kernel_sections *) {}

namespace {

bool same(const posix_acl *a, const posix_acl *b)
{
    if (a->a_count != b->a_count)
        return false;
    for (unsigned i = 0; i < a->a_count; i++) {
        const posix_acl_entry &x = a->a_entries[i], &y = b->a_entries[i];
        if (x.e_tag != y.e_tag || x.e_perm != y.e_perm)
            return false;
        // Ids count only for named users and groups, so a difference in another entry's id does
        // not make two lists unequal.
        if ((x.e_tag == ACL_USER || x.e_tag == ACL_GROUP) && x.e_id != y.e_id)
            return false;
    }
    return true;
}

void check_valid(const posix_acl *acl)
{
    if (posix_acl_valid(&init_user_ns, acl))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    posix_acl *acl = posix_acl_from_xattr(&init_user_ns, data, size);
    if (IS_ERR(acl)) {
        long e = PTR_ERR(acl);
        if (e != -EINVAL && e != -EOPNOTSUPP && e != -ENOMEM)
            abort();
        return 0;
    }
    if (!acl) {
        if (size && size != 4)
            abort(); // only a bare header is no list
        return 0;
    }
    if (posix_acl_xattr_size(acl->a_count) != size)
        abort();
    static uint8_t out[65536 + 8];
    int n = posix_acl_to_xattr(&init_user_ns, acl, out, sizeof(out));
    if (n != (int)size)
        abort();
    posix_acl *again = posix_acl_from_xattr(&init_user_ns, out, (size_t)n);
    if (IS_ERR_OR_NULL(again) || !same(acl, again))
        abort();
    posix_acl_release(again);

    if (posix_acl_valid(&init_user_ns, acl) == 0) {
        umode_t mode = 0100000;
        // Takes the permission bits from the list, so that the inode built below has a mode that
        // agrees with it.
        if (posix_acl_equiv_mode(acl, &mode) < 0)
            abort();
        super_block sb = {};
        sb.s_flags = SB_POSIXACL;
        inode in = {};
        in.i_sb = &sb;
        in.i_uid = size > 5 ? data[5] : 0;
        in.i_gid = size > 6 ? data[6] : 0;
        in.i_mode = mode;
        credentials ids;
        memcpy(&ids, &init_credentials, sizeof(ids));
        // The copy lives on the stack, so its count is set high enough that a stray put cannot
        // bring it to zero.
        atomic_set(&ids.usage, 1000);
        task_struct *t = get_current();
        const credentials *saved = t->cred;
        t->cred = &ids;
        // Four users by four groups by eight masks make 128 evaluations, the inode's owner and
        // group among them.
        for (kuid_t uid : {0u, 1u, 1000u, (kuid_t)in.i_uid})
            for (kgid_t gid : {0u, 1u, 100u, (kgid_t)in.i_gid}) {
                ids.fsuid = uid;
                ids.fsgid = gid;
                for (int mask = 0; mask < 8; mask++) {
                    int r = acl_permission_eval(&in, acl, mask);
                    if (r != 0 && r != -EACCES)
                        abort();
                }
            }
        // Must come before ids goes out of scope, or the task would keep a dangling pointer.
        t->cred = saved;
        posix_acl *c = posix_acl_dup(acl);
        // The byte times three can exceed 0777: 255 gives 765, which is 01375.
        if (__posix_acl_chmod(&c, GFP_KERNEL, (umode_t)(size > 7 ? data[7] * 3 : 0644)))
            abort();
        check_valid(c);
        posix_acl_release(c);
        c = posix_acl_dup(acl);
        // The shift reaches the owner's read bit but leaves execute for others clear: 0xff gives
        // 0776.
        umode_t create_mode = (umode_t)(0100000 | (size > 8 ? (data[8] << 1) & 0777 : 0666));
        int r = __posix_acl_create(&c, GFP_KERNEL, &create_mode);
        if (r < 0)
            abort();
        check_valid(c);
        // Creation may change only the low nine bits; the file type must come through intact.
        if ((create_mode & ~0777) != 0100000)
            abort();
        posix_acl_release(c);
    }
    posix_acl_release(acl);
    return 0;
}
