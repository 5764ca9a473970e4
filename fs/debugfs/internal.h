// Debugfs internals shared by the file system and its file operations.
#pragma once
#include <morvu/debugfs.h>
#include <morvu/fs.h>

extern const file_operations debugfs_noop_ops;
extern const file_operations debugfs_full_proxy_ops;
extern const file_operations debugfs_open_proxy_ops;

struct debugfs_parsed_options {
    kuid_t uid;
    kgid_t gid;
    u16 mode;
};
// Parses (and cuts up) a mount-options text; -EINVAL for a bad value.
[[nodiscard]] int debugfs_options_parse(char *data, debugfs_parsed_options *opts);
