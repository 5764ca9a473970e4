// Inspection of the in-memory sysfs tree, for tests. Paths are relative to
// the root, without a leading '/'; namespace-tagged entries are found under
// the null tag only.
#pragma once
#include <morvu/sysfs.h>

kernfs_node *sysfs_standin_lookup(const char *path);
// Names of a directory's entries, one per line in creation order; -ENOENT
// or -ENOTDIR.
[[nodiscard]] int sysfs_standin_list(const char *path, char *buf, size_t size);
// A file read through its show (or read, for binary files) into a page.
[[nodiscard]] ssize_t sysfs_standin_read(const char *path, char *page);
[[nodiscard]] ssize_t sysfs_standin_write(const char *path, const char *buf, size_t count);
// The path of a link's target, or -EINVAL when the entry is not a link.
[[nodiscard]] int sysfs_standin_link_target(const char *path, char *buf, size_t size);
