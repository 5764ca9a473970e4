// Arbitrary interface names and name patterns: validity, allocation from a
// pattern in the initial name space with its devices and an alternative
// name, and alternative names added and removed again. An allocated name is
// always valid, terminated and free before the call; nothing stays behind.
#include <cstdint>
#include <cstdlib>
#include "fuzz_netdev.h"
#include <morvu/slab.h>
#include <morvu/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_netdev::start();
    static bool alt;
    if (!alt) {
        alt = true;
        char *n = static_cast<char *>(kmalloc(IFNAMSIZ, GFP_KERNEL));
        memcpy(n, "fz9", 4);
        rtnl_lock();
        if (netdev_name_node_alt_create(fuzz_netdev::devs[0], n))
            abort();
        rtnl_unlock();
    }
    if (size < 1 || size > 40)
        return 0;
    char text[41];
    memcpy(text, data + 1, size - 1);
    text[size - 1] = 0;
    bool valid = dev_valid_name(text);
    size_t len = strlen(text);
    if (valid && (len == 0 || len >= IFNAMSIZ || strchr(text, '/') || strchr(text, ':')))
        abort();

    static net_device *scratch = alloc_netdev_mqs(0, "scratch", NET_NAME_USER, fuzz_netdev::setup, 1, 1);
    memcpy(scratch->name, "scratch", 8);
    rtnl_lock();
    switch (data[0] % 3) {
    case 0: {
        int r = dev_alloc_name(scratch, text);
        if (r >= 0) {
            if (!dev_valid_name(scratch->name) || __dev_get_by_name(&init_net, scratch->name))
                abort();
        } else if (r != -EINVAL && r != -ENFILE && r != -ENOMEM) {
            abort();
        } else if (strcmp(scratch->name, "scratch")) {
            abort(); // a refusal leaves the name as it was
        }
        break;
    }
    case 1: {
        int r = dev_check_and_set_name(&init_net, scratch, text);
        if (r < 0 && r != -EINVAL && r != -EEXIST && r != -ENFILE && r != -ENOMEM)
            abort();
        break;
    }
    default: {
        if (!valid)
            break;
        char *n = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
        memcpy(n, text, len + 1);
        int r = netdev_name_node_alt_create(fuzz_netdev::devs[1], n);
        if (r == 0) {
            if (__dev_get_by_name(&init_net, text) != fuzz_netdev::devs[1])
                abort();
            if (netdev_name_node_alt_destroy(fuzz_netdev::devs[1], text))
                abort();
        } else {
            kfree(n);
            if (r != -EEXIST)
                abort();
        }
        break;
    }
    }
    rtnl_unlock();
    if (__dev_get_by_name(&init_net, "fz9") != fuzz_netdev::devs[0])
        abort();
    return 0;
}
