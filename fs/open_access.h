// The open's access check for its common answer, in line where the walk's
// open takes it; permission.cpp holds the check itself.
#pragma once
#include <morvu/compiler.h>
#include <morvu/cred.h>
#include <morvu/fs.h>
#include <morvu/namei.h>
#include <morvu/sched.h>
#include <morvu/stat.h>

// A regular file opened without exec or write that its owner's bits grant
// under the mode-bit rule, no device, neither append-only nor asked not to
// update its access time: the full check could only answer 0. The tests
// are folded into one word so that the common answer takes one branch.
__always_inline bool open_access_plain_grant(const inode *in, int acc_mode, int flag)
{
    const unsigned mode = in->i_mode;
    const unsigned mask = (unsigned)acc_mode | (unsigned)perm_open;
    const unsigned bad = ((mode & S_IFMT) ^ S_IFREG) | (mask & (unsigned)(perm_exec | perm_write)) |
                         (~(unsigned)in->i_opflags & IOP_FASTPERM) | (unsigned)in->i_rdev |
                         ((unsigned)get_current()->cred->fsuid ^ (unsigned)in->i_uid) | (mask & 7 & ~(mode >> 6)) |
                         (in->i_flags & IFL_APPEND) | ((unsigned)flag & (unsigned)O_NOATIME);
    return likely(bad == 0);
}

__always_inline int open_access_check_inline(const path *p, int acc_mode, int flag)
{
    const inode *in = p->dentry->d_inode;
    if (likely(in) && open_access_plain_grant(in, acc_mode, flag))
        return 0;
    return open_access_check(p, acc_mode, flag);
}
