// The character-device map, made once for every test binary's suites.
#pragma once
#include <morvu/cdev.h>

inline void chardev_registry_ready()
{
    static bool done;
    if (!done)
        chrdev_registry_init();
    done = true;
}
