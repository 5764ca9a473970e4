// Fuzzed option lists through the v1 mount parser and checker. The first
// byte picks the boot switches (controllers disabled or kept from v1, named
// hierarchies excluded); the rest is a comma list of "key" or "key=value".
// Every refusal is -EINVAL with one of the table's messages, or -ENOENT for
// an excluded name; a success leaves a selection the checker allows; the
// name and agent strings are freed with the context (the leak checker sees
// any that is not).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/cgroup.h>
#include <morvu/cgroup_mount.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fs_context.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

const char *const messages[] = {
    "Non-string source", "Multiple sources not supported", "Disabled controller '", "Unknown subsys name '",
    "release_agent respecified", "Setting release_agent not allowed", "Empty name", "Name too long",
    "Invalid name", "name respecified", "subsys name conflicts with all", "Need name or subsystem set",
    "noprefix used incorrectly", "none used incorrectly",
    // The generic parser's own refusals of a value where none belongs, or
    // of a missing one.
    "cgroup: ",
};

bool known_message(const char *m)
{
    if (m[0] && m[1] == ' ')
        m += 2;
    for (const char *k : messages)
        if (!strncmp(m, k, strlen(k)))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        if (!cgroup_controller_table[i]->legacy_name)
            cgroup_controller_table[i]->legacy_name = cgroup_subsys_name[i];
        cgroup_subsys_enabled_key[i] = true;
    }
    const u8 sw = data[0];
    if (sw & 1)
        cgroup_subsys_enabled_key[pids_cgrp_id] = false;
    cgroup_no_v1_mask = (sw & 2) ? static_cast<u16>(1u << rdma_cgrp_id) : (sw & 4) ? 0xffff : 0;
    cgroup_no_v1_named = sw & 8;

    fc_log log = {};
    refcount_set(&log.usage, 1);
    auto *ctx = static_cast<cgroup_mount_context *>(kzalloc(sizeof(cgroup_mount_context), GFP_KERNEL));
    fs_context fc = {};
    fc.fs_type = &cgroup_fs_type;
    fc.log_prefix = "cgroup";
    fc.fs_private = ctx;
    fc.user_ns = &init_user_ns;
    fc.log = &log;

    static char text[512];
    const size_t n = size - 1 < sizeof(text) - 1 ? size - 1 : sizeof(text) - 1;
    memcpy(text, data + 1, n);
    text[n] = 0;
    int ret = 0;
    char *rest = text;
    char *item;
    while (!ret && (item = strsep(&rest, ","))) {
        fs_parameter param = {};
        char *eq = strchr(item, '=');
        param.key = item;
        if (eq) {
            *eq = 0;
            param.type = fs_value_is_string;
            param.string = kstrdup(eq + 1, GFP_KERNEL);
            param.size = strlen(eq + 1);
        } else {
            param.type = fs_value_is_flag;
        }
        ret = cgroup1_param_parse(&fc, &param);
        kfree(param.string);
    }
    if (!ret)
        ret = cgroup1_options_check(&fc);
    if (ret && ret != -EINVAL && ret != -ENOENT)
        abort();
    if (ret == -EINVAL && log.head != log.tail && !known_message(log.buffer[(log.head - 1) & 7]))
        abort();
    if (!ret) {
        // What the checker lets through.
        if (!ctx->subsys_mask && !ctx->name)
            abort();
        if (ctx->subsys_mask && (ctx->none || (ctx->flags & CGRP_ROOT_NOPREFIX)))
            abort();
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
            if ((ctx->subsys_mask & (1u << i)) && (!cgroup_subsys_enabled_key[i] || (cgroup_no_v1_mask & (1u << i))))
                abort();
        if (ctx->subsys_mask & ~0x7f)
            abort();
        if (ctx->name && (!ctx->name[0] || strlen(ctx->name) > 63))
            abort();
    }
    for (unsigned i = 0; i < 8; i++)
        if (log.need_free & (1u << i))
            kfree(log.buffer[i]);
    kfree(ctx->name);
    kfree(ctx->release_agent);
    kfree(const_cast<char *>(fc.source));
    kfree(ctx);
    return 0;
}
