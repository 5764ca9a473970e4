// A set-user-id program (root-owned, mode 04755 in the archive): its exit
// status names the effective user id the exec gave it.
#include "lib/user.h"

int main(int, char **, char **)
{
    const long euid = sys(__NR_geteuid);
    return euid == 0 ? 10 : euid == 1000 ? 20 : 30;
}
