// A network name space as /proc and the name-space files see it; the
// networking stack adds its own state when it arrives.
#pragma once
#include <morvu/refcount.h>
#include <morvu/mount.h>

struct proc_dir_entry;
struct user_namespace;

struct net {
    refcount_t count; // taken only while not zero
    user_namespace *user_ns;
    ns_core ns;
    proc_dir_entry *proc_net;
    proc_dir_entry *proc_net_stat;
};

extern net init_net;

struct pernet_operations {
    int (*init)(net *ns);
    void (*exit)(net *ns);
};

// Runs `init` for every network name space, now and later.
[[nodiscard]] int register_pernet_subsys(const pernet_operations *ops);
// A counted reference while the name space is alive, else null.
net *maybe_get_net(net *ns);
void __put_net(net *ns);
inline void put_net(net *ns)
{
    if (refcount_dec_and_test(&ns->count))
        __put_net(ns);
}
