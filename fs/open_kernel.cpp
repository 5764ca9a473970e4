// The kernel's own open of a name given as a kernel string.
#include <morvu/file_open.h>
#include <morvu/err.h>
#include <morvu/namei.h>

file *filp_open(const char *name, int flags, u32 mode)
{
    filename *n = filename_from_kernel(name);
    if (IS_ERR(n))
        return ERR_CAST<file>(n);
    file *f = filename_open(n, (u32)flags, mode);
    filename_put(n);
    return f;
}
