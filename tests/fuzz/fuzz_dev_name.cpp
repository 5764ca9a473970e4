// Arbitrary interface names and name patterns: validity, allocation from a
// pattern in a device table put in the awkward state the input's first
// bytes choose (an empty one, gaps, freed and reused names, a gone
// device's alternative names, a dying device, a full pattern range), and
// alternative names added and removed again. An allocated name is always
// valid, terminated and free before the call; a refusal changes no name;
// the table stays consistent.
#include <cstdint>
#include <cstdlib>
#include "fuzz_netdev.h"
#include <morvu/slab.h>
#include <morvu/errno.h>

namespace {

struct name_case {
    unsigned int op;
    const char *text;
};

net_device *scratch;

void try_name(net_namespace *net, void *arg)
{
    auto *c = static_cast<name_case *>(arg);
    const char *text = c->text;
    bool valid = dev_valid_name(text);
    size_t len = strlen(text);
    memcpy(scratch->name, "scratch", 8);
    scratch->nd_net = net;
    rtnl_lock();
    // A range filled up to its last number cannot give one more.
    if (__dev_get_by_name(&init_net, "fzfullrangeab99")) {
        if (dev_alloc_name_in_ns(&init_net, scratch, fuzz_netdev::full_pattern) != -ENFILE)
            fuzz_netdev::fail("a full pattern range gave a name");
        if (strcmp(scratch->name, "scratch"))
            fuzz_netdev::fail("a refusal changed the name");
    }
    switch (c->op % 3) {
    case 0: {
        bool had = valid && !strchr(text, '%') && __dev_get_by_name(net, text);
        int r = dev_alloc_name_in_ns(net, scratch, text);
        if (r >= 0) {
            if (!dev_valid_name(scratch->name) || __dev_get_by_name(net, scratch->name))
                abort();
            if (had)
                fuzz_netdev::fail("a taken name given out");
            // Nothing in an empty table holds a number.
            if (net == fuzz_netdev::empty_net && r != 0)
                fuzz_netdev::fail("an empty table's pattern did not start at 0");
        } else if (r != -EINVAL && r != -ENFILE && r != -ENOMEM) {
            abort();
        } else if (strcmp(scratch->name, "scratch")) {
            abort(); // a refusal leaves the name as it was
        }
        break;
    }
    case 1: {
        int r = dev_check_and_set_name(net, scratch, text);
        if (r < 0 && r != -EINVAL && r != -EEXIST && r != -ENFILE && r != -ENOMEM)
            abort();
        if (r < 0 && strcmp(scratch->name, "scratch"))
            fuzz_netdev::fail("a refusal changed the name");
        break;
    }
    default: {
        if (!valid)
            break;
        net_device *owner = net == &init_net ? fuzz_netdev::devs[1] : nullptr;
        if (!owner)
            break;
        net_device *holder = __dev_get_by_name(net, text);
        char *n = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
        memcpy(n, text, len + 1);
        int r = netdev_name_node_alt_create(owner, n);
        if (r == 0) {
            if (holder)
                fuzz_netdev::fail("a taken name added again");
            if (__dev_get_by_name(net, text) != owner)
                abort();
            fuzz_netdev::check_table(net);
            if (netdev_name_node_alt_destroy(owner, text))
                abort();
        } else {
            kfree(n);
            if (r != -EEXIST || !holder)
                abort();
            // The holder keeps the name.
            if (__dev_get_by_name(net, text) != holder)
                abort();
        }
        break;
    }
    }
    rtnl_unlock();
    scratch->nd_net = &init_net;
    if (valid && (len == 0 || len >= IFNAMSIZ || strchr(text, '/') || strchr(text, ':')))
        abort();
}

} // namespace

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
        scratch = alloc_netdev_mqs(0, "scratch", NET_NAME_USER, fuzz_netdev::setup, 1, 1);
    }
    if (size < 4 || size > 43)
        return 0;
    char text[41];
    memcpy(text, data + 4, size - 4);
    text[size - 4] = 0;
    unsigned int sel = data[0] | (unsigned int)data[1] << 8 | (unsigned int)data[2] << 16;
    name_case c = {data[3], text};
    fuzz_netdev::with_damage(sel, try_name, &c);
    if (__dev_get_by_name(&init_net, "fz9") != fuzz_netdev::devs[0])
        abort();
    return 0;
}
