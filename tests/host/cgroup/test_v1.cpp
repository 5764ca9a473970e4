// The v1 mount options through parse and check as a table of option lists.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include <morvu/cgroup.h>
#include <morvu/cgroup_mount.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fs_context.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Holds what one mount attempt needs: a context, its log and the option record. run() feeds a
// comma-separated list to the parser item by item and then calls the checker, and message()
// fetches the newest log line to compare. Names, sources and messages pile up in these records, so
// each case needs a fresh object. The results also depend on global boot switches, which the
// second test changes and restores.
struct V1Options {
    fs_context fc = {};
    fc_log *log = nullptr;
    cgroup_mount_context *ctx = nullptr;

    V1Options()
    {
        // Controllers are matched by legacy name, which is why "blkio" is known and "io" is not.
        // Those without one get their ordinary name; the table is global, so this lasts beyond the
        // object.
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
            if (!cgroup_controller_table[i]->legacy_name)
                cgroup_controller_table[i]->legacy_name = cgroup_subsys_name[i];
        log = static_cast<fc_log *>(kzalloc(sizeof(fc_log), GFP_KERNEL));
        refcount_set(&log->usage, 1);
        ctx = static_cast<cgroup_mount_context *>(kzalloc(sizeof(cgroup_mount_context), GFP_KERNEL));
        fc.fs_type = &cgroup_fs_type;
        fc.fs_private = ctx;
        fc.user_ns = &init_user_ns;
        fc.log = log;
    }
    ~V1Options()
    {
        // A set bit marks a slot whose text was allocated; other slots may point to constant
        // strings, which must not be freed.
        for (unsigned i = 0; i < 8; i++)
            if (log->need_free & (1u << i))
                kfree(log->buffer[i]);
        kfree(log);
        kfree(ctx->name);
        kfree(ctx->release_agent);
        kfree(ctx);
        kfree(const_cast<char *>(fc.source));
    }

    // "a,b=c": each item through the parser; the first error, else the
    // checker's result.
    int run(const char *list)
    {
        std::string all(list);
        size_t start = 0;
        // An empty list skips the loop and goes straight to the checker, which is how the defaults
        // are tested.
        while (start < all.size()) {
            size_t end = all.find(',', start);
            if (end == std::string::npos)
                end = all.size();
            std::string item = all.substr(start, end - start);
            start = end + 1;
            size_t eq = item.find('=');
            // Without '=' eq is npos, and substr then takes the whole item as the key.
            std::string key = item.substr(0, eq);
            fs_parameter param = {};
            param.key = key.c_str();
            if (eq == std::string::npos) {
                param.type = fs_value_is_flag;
            } else {
                param.type = fs_value_is_string;
                param.string = kstrdup(item.c_str() + eq + 1, GFP_KERNEL);
                // For "name=x" eq is 4, so the value starts at 5 and its size is 6 - 4 - 1 = 1.
                param.size = item.size() - eq - 1;
            }
            int ret = cgroup1_param_parse(&fc, &param);
            // A string the parser has taken over must be null in param by now, or it would be
            // freed here and again by the destructor. kfree ignores null.
            kfree(param.string);
            if (ret)
                return ret;
        }
        return cgroup1_options_check(&fc);
    }

    // The last message logged, without its level letter and newline.
    std::string message() const
    {
        if (log->head == log->tail)
            return "";
        // The log is a ring of eight slots and head points past the newest, so a head of 9 reads
        // slot 0.
        std::string m = log->buffer[(log->head - 1) & 7];
        if (m.size() > 2 && m[1] == ' ')
            m = m.substr(2);
        while (!m.empty() && m.back() == '\n')
            m.pop_back();
        return m;
    }
};

TEST(CgroupV1, mount_option_table)
{
    const std::string n63(63, 'n'), n64(64, 'n');
    // The table stores c_str() pointers into these strings, so they must outlive the loop. 63
    // characters is the longest name accepted.
    const std::string ok63 = "name=" + n63, long64 = "name=" + n64;
    constexpr u16 ALL = 0x7f, PIDS = 1u << pids_cgrp_id, IO = 1u << io_cgrp_id;
    // With neither a controller nor a name, all enabled controllers are taken. A name alone gives
    // an empty mask, and "none" is valid just with a name.
    struct Case {
        const char *opts;
        int err;
        const char *msg; // logged when err is -EINVAL from a rule
        u16 mask;
        unsigned int flags;
    } cases[] = {
        {"pids,name=x", 0, "", PIDS, 0},
        {"name=x", 0, "", 0, 0},
        {"", 0, "", ALL, 0},
        {"all", 0, "", ALL, 0},
        {"none,name=y", 0, "", 0, 0},
        {"blkio", 0, "", IO, 0},
        {"noprefix,name=z", 0, "", 0, CGRP_ROOT_NOPREFIX},
        {"xattr,cpuset_v2_mode,clone_children,name=q", 0, "", 0, CGRP_ROOT_XATTR | CGRP_ROOT_CPUSET_V2_MODE},
        {"name=a.b_c-9", 0, "", 0, 0},
        {ok63.c_str(), 0, "", 0, 0},
        {"source=none,pids", 0, "", PIDS, 0},
        {"none", -EINVAL, "Need name or subsystem set", 0, 0},
        {"all,pids", -EINVAL, "subsys name conflicts with all", 0, 0},
        {"noprefix,pids", -EINVAL, "noprefix used incorrectly", 0, 0},
        {"none,pids", -EINVAL, "none used incorrectly", 0, 0},
        {"name=a/b", -EINVAL, "Invalid name", 0, 0},
        {"name=a b", -EINVAL, "Invalid name", 0, 0},
        {long64.c_str(), -EINVAL, "Name too long", 0, 0},
        {"name=a,name=b", -EINVAL, "name respecified", 0, 0},
        {"bogus", -EINVAL, "Unknown subsys name 'bogus'", 0, 0},
        {"io", -EINVAL, "Unknown subsys name 'io'", 0, 0},
        {"release_agent=/a,release_agent=/b", -EINVAL, "release_agent respecified", 0, 0},
        {"source=a,source=b", -EINVAL, "Multiple sources not supported", 0, 0},
        {"source", -EINVAL, "Non-string source", 0, 0},
    };
    for (const auto &k : cases) {
        V1Options o;
        int err = o.run(k.opts);
        EXPECT_EQ(err, k.err) << '"' << k.opts << '"';
        if (k.err == -EINVAL) {
            EXPECT_EQ(o.message(), k.msg) << k.opts;
        }
        if (!err) {
            EXPECT_EQ(o.ctx->subsys_mask, k.mask) << k.opts;
            EXPECT_EQ(o.ctx->flags, k.flags) << k.opts;
        }
    }
    // clone_children goes to a field of its own, not to a flag bit, so the table's flags column
    // cannot show it.
    V1Options agent;
    EXPECT_EQ(agent.run("release_agent=/sbin/agent,name=r,clone_children"), 0);
    EXPECT_STREQ(agent.ctx->release_agent, "/sbin/agent");
    EXPECT_STREQ(agent.ctx->name, "r");
    EXPECT_TRUE(agent.ctx->cpuset_clone_children);
}

TEST(CgroupV1, boot_switches_exclude_controllers)
{
    // These switches are global. The checks use EXPECT, which carries on after a failure, so the
    // restoring lines are still reached.
    cgroup_subsys_enabled_key[pids_cgrp_id] = false;
    {
        V1Options o;
        EXPECT_EQ(o.run("pids"), -EINVAL);
        EXPECT_EQ(o.message(), "Disabled controller 'pids'");
    }
    {
        V1Options o;
        EXPECT_EQ(o.run(""), 0);
        // pids is bit 0x20, so 0x7f becomes 0x5f.
        EXPECT_EQ(o.ctx->subsys_mask, 0x7f & ~(1u << pids_cgrp_id)) << "all is what is enabled";
    }
    cgroup_subsys_enabled_key[pids_cgrp_id] = true;
    const u16 saved = cgroup_no_v1_mask;
    cgroup_no_v1_mask = 1u << rdma_cgrp_id;
    {
        V1Options o;
        EXPECT_EQ(o.run("rdma"), -EINVAL);
        EXPECT_EQ(o.message(), "Disabled controller 'rdma'");
    }
    // With every controller excluded the default of "all" yields an empty mask, and without a name
    // that is refused like a bare "none".
    cgroup_no_v1_mask = 0xffff;
    {
        V1Options o;
        EXPECT_EQ(o.run(""), -EINVAL) << "nothing left to bind";
        EXPECT_EQ(o.message(), "Need name or subsystem set");
    }
    cgroup_no_v1_mask = saved;
    cgroup_no_v1_named = true;
    {
        V1Options o;
        // This refusal has its own error code, so callers can tell it from a malformed option.
        EXPECT_EQ(o.run("none,name=x"), -ENOENT) << "named hierarchies excluded at boot";
    }
    cgroup_no_v1_named = false;
}

} // namespace
