// Helpers for the kernel-object tests: records embedding a kobject with a
// counted release, the uevents the initial namespace's socket broadcast as
// key lists, and sysfs listings.
#pragma once
#include <string>
#include <vector>
#include "support/pa_fixture.h"
#include "seam/seam_pools.h"
#include <morvu/kobject.h>
#include "kernel/ktest_sysfs.h"
#include "seam/seam_netlink.h"
#include "net/net_start.h"
#include "seam/seam_umh.h"
#include <morvu/string.h>

struct test_obj {
    kobject kobj;
    int id;
};

// Release order across all test objects.
inline std::vector<int> &released_ids()
{
    static std::vector<int> ids;
    return ids;
}

inline void test_obj_release(kobject *kobj)
{
    test_obj *o = container_of(kobj, test_obj, kobj);
    released_ids().push_back(o->id);
    delete o;
}

inline constexpr kobject_type_ops test_obj_type = {
    .release = test_obj_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

inline test_obj *new_obj(int id)
{
    auto *o = new test_obj{};
    o->id = id;
    kobject_init(&o->kobj, &test_obj_type);
    return o;
}

// The namespaces and their uevent sockets, once per process.
inline void uevent_host_start()
{
    static bool started;
    if (started)
        return;
    started = true;
    net_host_start();
    ASSERT_EQ(uevent_start(), 0);
}

// Uevents broadcast so far.
inline unsigned long uevent_total()
{
    uevent_host_start();
    return seam_netlink_uevent_total();
}

// A broadcast uevent (0 = newest): the header and then its keys.
inline std::vector<std::string> event(unsigned int n = 0)
{
    size_t len = 0;
    const char *msg = seam_netlink_uevent_message(n, &len);
    std::vector<std::string> keys;
    for (size_t off = 0; msg && off < len; off += strlen(msg + off) + 1)
        keys.emplace_back(msg + off);
    return keys;
}

// A directory's names sorted, one per line: kernfs lists in hash order.
inline std::string sysfs_list(const char *path)
{
    char buf[4096];
    int err = sysfs_test_list(path, buf, sizeof(buf));
    if (err)
        return "error " + std::to_string(err);
    std::vector<std::string> names;
    for (const char *p = buf; *p;) {
        const char *nl = strchr(p, '\n');
        names.emplace_back(p, nl - p);
        p = nl + 1;
    }
    for (size_t i = 1; i < names.size(); i++)
        for (size_t j = i; j > 0 && names[j] < names[j - 1]; j--)
            names[j].swap(names[j - 1]);
    std::string out;
    for (auto &n : names)
        out += n + "\n";
    return out;
}

inline bool sysfs_exists(const char *path) { return sysfs_test_lookup(path) != nullptr; }
