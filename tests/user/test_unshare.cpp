// unshare of the address space: a no-op for its only user, refused for a
// vfork child whose parent still uses it.
#include "lib/user.h"

namespace {
constexpr long CLONE_VM = 0x100;
} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("the only user may unshare its address space", sys(__NR_unshare, CLONE_VM), 0);
    long pid = sys(__NR_vfork);
    if (pid == 0) {
        // The parent waits on this address space: only system calls here.
        long r = sys(__NR_unshare, CLONE_VM);
        sys(__NR_exit, r == -EINVAL ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ("the vfork child is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK("the child was refused", wait_exited(status) && wait_exit_code(status) == 0);
    return 0;
}
