// Fuzzed option blocks and parameter runs into a legacy mount context and
// through a fixture parameter table: only the four expected results, a
// legacy block that stays inside its page and terminated, and a log that
// never holds more than eight messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_names.h"
#undef EDEADLOCK
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_parser.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// The start-up memory summary's section table comes with the unit tests'
// page fixture; this binary links the summary code without calling it.
struct kernel_sections;
void arch_kernel_sections(kernel_sections *) {}

namespace {

fs_type legacy_type = [] {
    fs_type t;
    t.name = "fuzzlegacy";
    return t;
}();

constexpr constant_table modes[] = {{"a", 1}, {"b", 2}, {nullptr, 0}};
const fs_parameter_spec table[] = {
    {"flag", nullptr, 1, fs_param_neg_with_no, nullptr},
    {"bool", fs_param_is_bool, 2, 0, nullptr},
    {"u32", fs_param_is_u32, 3, 0, nullptr},
    {"s32", fs_param_is_s32, 4, 0, nullptr},
    {"u64", fs_param_is_u64, 5, 0, nullptr},
    {"mode", fs_param_is_enum, 6, 0, modes},
    {"str", fs_param_is_string, 7, 0, nullptr},
    {"fd", fs_param_is_fd, 8, 0, nullptr},
    {"old", nullptr, 9, fs_param_deprecated, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

void check_result(int ret)
{
    if (ret != 0 && ret != -EINVAL && ret != -ENOPARAM && ret != -ENOMEM)
        abort();
}

void check_context(fs_context *fc)
{
    auto *ctx = static_cast<legacy_fs_context *>(fc->fs_private);
    if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS) {
        if (ctx->data_size >= 4096 || ctx->legacy_data[ctx->data_size] != 0 ||
            strlen(ctx->legacy_data) != ctx->data_size)
            abort();
    }
    if (fc->log && (unsigned char)(fc->log->head - fc->log->tail) > 8)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    fs_context *fc = fs_context_for_mount(&legacy_type, 0);
    if (IS_ERR(fc))
        return 0;
    auto *log = static_cast<fc_log *>(kzalloc(sizeof(fc_log), GFP_KERNEL));
    refcount_set(&log->usage, 1);
    fc->log = log;
    std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 1) {
        // One monolithic block, split in place.
        std::string copy = input.c_str();
        check_result(legacy_parse_options(fc, copy.data()));
        check_context(fc);
        // The context keeps the caller's block; it ends here.
        auto *ctx = static_cast<legacy_fs_context *>(fc->fs_private);
        ctx->legacy_data = nullptr;
        ctx->param_type = LEGACY_FS_UNSET_PARAMS;
    } else {
        // Parameters separated by newlines, "key=value" or a bare key.
        size_t pos = 0;
        while (pos <= input.size()) {
            size_t nl = input.find('\n', pos);
            std::string item = input.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? input.size() + 1 : nl + 1;
            item = item.c_str();
            size_t eq = item.find('=');
            std::string key = item.substr(0, eq);
            if (eq == std::string::npos) {
                check_result(vfs_parse_fs_string(fc, key.c_str(), nullptr, 0));
            } else {
                std::string value = item.substr(eq + 1);
                check_result(vfs_parse_fs_string(fc, key.c_str(), value.c_str(), value.size()));
            }
            check_context(fc);
            fs_parameter p = {};
            char *sv = nullptr;
            p.key = key.c_str();
            if (eq == std::string::npos) {
                p.type = fs_value_is_flag;
            } else {
                std::string v = item.substr(eq + 1);
                sv = static_cast<char *>(malloc(v.size() + 1));
                memcpy(sv, v.c_str(), v.size() + 1);
                p.type = fs_value_is_string;
                p.string = sv;
                p.size = strlen(sv);
            }
            fs_parse_result r;
            int ret = fs_parse(fc, table, &p, &r);
            if (ret < 0)
                check_result(ret);
            else if (ret < 1 || ret > 9)
                abort();
            free(sv);
        }
    }
    put_fs_context(fc);
    return 0;
}
