// The "nvmem" bus, registered once per test binary as start-up does.
#pragma once
#include <morvu/nvmem.h>

inline int nvmem_ready()
{
    static int err = 1;
    if (err == 1)
        err = nvmem_init();
    return err;
}
