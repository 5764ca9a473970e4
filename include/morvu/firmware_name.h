// Firmware names as drivers pass them, and the file paths built from them.
// Portable.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

// A name is a relative path below the search directories: not empty, no
// leading "/", no empty component and no ".." component. 0 or -EINVAL.
[[nodiscard]] int fw_name_check(const char *name);
// Writes "dir/name" + suffix (suffix may be null) into buf. 0, -EINVAL for a
// refused name, or -ENAMETOOLONG when the path does not fit.
[[nodiscard]] int fw_path_build(char *buf, size_t size, const char *dir, const char *name, const char *suffix);
