// Fuzzed writes to a "uevent" file: the result is 0, -EINVAL for a refused
// text or -ENOMEM for keys that parse but overflow the event's key table; a
// failed write sends nothing, and every accepted one sends exactly one
// well-formed message with its SYNTH_UUID key.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/fs_internal.h>
#include <morvu/kobject.h>
#include <morvu/radix-tree.h>
#include "seam_netlink.h"
#include <morvu/skbuff.h>
#include <net/net_namespace.h>
#include <morvu/string.h>

namespace {
void release_nothing(kobject *) {}
constexpr kobject_type_ops fuzz_type = {
    .release = release_nothing,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

kobject *fuzz_object()
{
    static kset *set;
    static kobject obj;
    if (!set) {
        uevent_helper_path[0] = '\0';
        // The initial namespace and its uevent socket, which broadcasts.
        skb_caches_init();
        net_defaults_init();
        net_namespace_init();
        if (uevent_start())
            abort();
        // The object's directory lives in the sysfs tree.
        radix_tree_cache_init();
        if (kernfs_caches_init() || sysfs_boot_init())
            abort();
        set = kset_create_and_add("fuzz", nullptr, nullptr);
        obj.kset = set;
        if (!set || kobject_init_and_add(&obj, &fuzz_type, nullptr, "dev"))
            abort();
    }
    return &obj;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kobject *obj = fuzz_object();
    unsigned long before = seam_netlink_uevent_total();
    int r = kobject_synthetic_uevent(obj, reinterpret_cast<const char *>(data), size);
    if (r && r != -EINVAL && r != -ENOMEM)
        abort();
    if (seam_netlink_uevent_total() != before + (r ? 0 : 1))
        abort();
    if (r)
        return 0;
    size_t len = 0;
    const char *msg = seam_netlink_uevent_message(0, &len);
    if (!msg || !len || msg[len - 1] != '\0')
        abort();
    // Header, then ACTION, DEVPATH, SUBSYSTEM, the SYNTH_ keys and SEQNUM.
    int keys = 0;
    bool uuid = false;
    for (size_t off = 0; off < len; off += strlen(msg + off) + 1) {
        keys++;
        if (!strncmp(msg + off, "SYNTH_UUID=", 11))
            uuid = true;
    }
    if (!uuid || keys < 6 || keys > UEVENT_NUM_ENVP + 1)
        abort();
    return 0;
}
