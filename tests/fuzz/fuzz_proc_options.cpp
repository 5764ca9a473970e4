// Fuzzed "proc" mount options, one "key=value" per comma-free piece, into
// one mount context: every option answers 0 or -EINVAL, and the hidepid
// value held is always one of 0, 1, 2 and 4.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_names.h"
#undef EDEADLOCK
#include "../../fs/proc/internal.h"
#include <morvu/err.h>
#include <morvu/string.h>

// Cuts the input at its first NUL and splits it at newlines, so a comma stays part of its piece.
// Each piece that is not empty is divided at its first equals sign: "a=b=c" gives key "a" and
// value "b=c", "a=" gives an empty value, and "a" alone passes a null one. The pieces share one
// context, so settings build up, and the held options are checked after refused pieces as well as
// accepted ones, before the context is released.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    s = s.c_str();
    fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
    if (IS_ERR(fc))
        return 0;
    auto *opts = static_cast<proc_mount_options *>(fc->fs_private);
    size_t at = 0;
    while (at <= s.size()) {
        size_t end = s.find('\n', at);
        if (end == std::string::npos)
            end = s.size();
        std::string piece = s.substr(at, end - at);
        at = end + 1;
        if (piece.empty())
            continue;
        size_t eq = piece.find('=');
        std::string key = piece.substr(0, eq);
        int ret;
        if (eq == std::string::npos) {
            ret = vfs_parse_fs_string(fc, key.c_str(), nullptr, 0);
        } else {
            std::string value = piece.substr(eq + 1);
            ret = vfs_parse_fs_string(fc, key.c_str(), value.c_str(), value.size());
        }
        if (ret != 0 && ret != -EINVAL)
            abort();
        if (opts->hide_pid != 0 && opts->hide_pid != 1 && opts->hide_pid != 2 && opts->hide_pid != 4)
            abort();
        if (opts->pid_only > 1)
            abort();
    }
    put_fs_context(fc);
    return 0;
}
