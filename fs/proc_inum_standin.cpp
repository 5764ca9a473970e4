// Stand-in for the /proc inode numbers of name spaces until /proc lands:
// numbers from the dynamic range, never reused.
#include <morvu/fs_internal.h>

static constinit unsigned int next_inum = 0xf0000000u;

int proc_inum_alloc(unsigned int *inum)
{
    *inum = next_inum++;
    return 0;
}

void proc_inum_free(unsigned int) {}
