// Mounts made by the suites. The mount operation takes its options as a
// whole page and ends that page with a NUL, so options held in a short
// buffer are copied into a page of their own first: passed as they are,
// the terminator would land 4 KB past the buffer, in someone else's memory.
#pragma once
#include <morvu/boot_calls.h>
#include <morvu/errno.h>
#include <morvu/gfp.h>
#include <morvu/page_alloc.h>
#include <morvu/string.h>

inline int kt_mount_page(const char *dev, const char *dir, const char *type, unsigned long flags, const void *data)
{
    if (!data)
        return boot_mount(dev, dir, type, flags, nullptr);
    char *page = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, 0));
    if (!page)
        return -ENOMEM;
    (void)strscpy(page, static_cast<const char *>(data), PAGE_SIZE);
    int err = boot_mount(dev, dir, type, flags, page);
    free_page((unsigned long)page);
    return err;
}
