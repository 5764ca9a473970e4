// Mount contexts and parameter parsing: the standard flag keywords, the
// legacy option block, the message log, monolithic splitting and the
// parser's lookup and conversions.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include "seam/seam.h"
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_parser.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Drives mount contexts from creation to release, and the parameter parser on its own. This type
// sets no init_fs_context, so its contexts collect options in the legacy block; a second type
// installs its own operations and records each parameter that reaches it. The parser tests build
// one parameter by hand and look it up in a local table. Refusals show in the return code and
// often in a log shared by all tests, which is cleared before the calls whose text is looked for.
fs_type legacy_type = [] {
    fs_type t;
    t.name = "ctxlegacy";
    return t;
}();

struct context {
    fs_context *fc;
    context() : fc(fs_context_for_mount(&legacy_type, 0)) { EXPECT_FALSE(IS_ERR(fc)); }
    ~context() { put_fs_context(fc); }
    int param(const char *key, const char *value = nullptr)
    {
        // A null value goes in with length 0 and makes a bare flag, stored as "a" and not "a=".
        return vfs_parse_fs_string(fc, key, value, value ? strlen(value) : 0);
    }
    std::string block() const
    {
        auto *ctx = static_cast<legacy_fs_context *>(fc->fs_private);
        // The block pointer is null until an option has been stored. The cast fits only contexts
        // of the legacy type.
        return ctx->legacy_data ? ctx->legacy_data : "";
    }
};

bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }

TEST(FsContext, ro_then_rw_leaves_the_flag_clear_and_the_mask_set)
{
    context c;
    EXPECT_EQ(c.param("ro"), 0);
    EXPECT_EQ(c.fc->sb_flags & SB_RDONLY, SB_RDONLY);
    EXPECT_EQ(c.param("rw"), 0);
    EXPECT_EQ(c.fc->sb_flags & SB_RDONLY, 0u);
    // The mask keeps the bit after rw, which tells a flag explicitly cleared from one never
    // mentioned.
    EXPECT_EQ(c.fc->sb_flags_mask, SB_RDONLY);
    EXPECT_EQ(c.block(), "") << "standard keywords never reach the file system";
}

TEST(FsContext, legacy_parameters_build_one_option_block)
{
    context c;
    EXPECT_EQ(c.param("a"), 0);
    EXPECT_EQ(c.param("b", "1"), 0);
    EXPECT_EQ(c.param("c"), 0);
    EXPECT_EQ(c.block(), "a,b=1,c");
    seam_log_clear();
    // Commas separate the options in the block, so "d=x,y" would read back as the two options d=x
    // and y.
    EXPECT_EQ(c.param("d", "x,y"), -EINVAL);
    EXPECT_TRUE(log_has("VFS: Legacy: Option 'd' contained comma")) << seam_log();
    EXPECT_EQ(c.block(), "a,b=1,c");
    char mono[] = "e=1";
    EXPECT_EQ(legacy_parse_options(c.fc, mono), -EINVAL) << "monolithic after individual";
    EXPECT_TRUE(log_has("fs_context: VFS: Can't mix monolithic and individual options"));
    EXPECT_EQ(c.param("source", "/dev/one"), 0);
    seam_log_clear();
    EXPECT_EQ(c.param("source", "/dev/two"), -EINVAL);
    EXPECT_TRUE(log_has("VFS: Legacy: Multiple sources")) << seam_log();
    EXPECT_STREQ(c.fc->source, "/dev/one");
}

TEST(FsContext, individual_after_monolithic_is_refused_and_the_block_stays_bounded)
{
    context c;
    char mono[] = "x=1";
    EXPECT_EQ(legacy_parse_options(c.fc, mono), 0);
    seam_log_clear();
    EXPECT_EQ(c.param("y"), -EINVAL);
    EXPECT_TRUE(log_has("VFS: Legacy: Can't mix monolithic and individual options")) << seam_log();

    context big;
    std::string value(1000, 'v');
    int ok = 0;
    while (big.param("k", value.c_str()) == 0)
        ok++;
    // The first option takes 1002 bytes ("k=" and the value) and each later one 1003 with its
    // comma. Four make 4011; a fifth would make 5014, past the 4096-byte bound.
    EXPECT_EQ(ok, 4);
    EXPECT_LT(big.block().size(), 4096u);
    EXPECT_TRUE(log_has("VFS: Legacy: Cumulative options too large"));
}

TEST(FsContext, a_ninth_message_drops_the_first)
{
    context c;
    // Zeroed memory makes the log start empty, with head and tail both 0.
    fc_log *log = static_cast<fc_log *>(kzalloc(sizeof(fc_log), GFP_KERNEL));
    refcount_set(&log->usage, 1);
    c.fc->log = log;
    for (int i = 0; i < 9; i++)
        errorf(c.fc, "message %d", i);
    // head and tail are running counters, masked with 7 only to pick a slot. After nine messages
    // head is 9 and tail 1: message 8 sits in slot 0, where message 0 was, and message 1 is the
    // oldest left. The cast keeps the difference right when the counters wrap.
    EXPECT_EQ((u8)(log->head - log->tail), 8);
    EXPECT_STREQ(log->buffer[log->tail & 7], "e message 1\n");
    EXPECT_STREQ(log->buffer[(log->head - 1) & 7], "e message 8\n");
    p_log pl = {"ctxlegacy", log};
    logfc(pl.log, pl.prefix, 'w', "with %s", "prefix");
    EXPECT_STREQ(log->buffer[(log->head - 1) & 7], "w ctxlegacy: with prefix\n");
}

struct recorded {
    std::string keys;
};

int record_param(fs_context *fc, fs_parameter *param)
{
    auto *r = static_cast<recorded *>(fc->fs_private);
    r->keys += param->key;
    r->keys += param->type == fs_value_is_flag ? "(flag)" : "=[" + std::string(param->string) + "]";
    r->keys += ";";
    return 0;
}
constexpr fs_context_ops record_ops = {.parse_param = record_param};
int record_init(fs_context *fc)
{
    fc->ops = &record_ops;
    return 0;
}

TEST(FsContext, monolithic_split_skips_empty_and_keyless_items)
{
    fs_type t;
    t.name = "ctxrecord";
    t.init_fs_context = record_init;
    fs_context *fc = fs_context_for_mount(&t, 0);
    ASSERT_FALSE(IS_ERR(fc));
    recorded r;
    fc->fs_private = &r;
    // A writable array, because the split works on the block itself. Its items are the flag a, an
    // empty one, "=x" without a key, and b with an empty string as its value.
    char block[] = "a,,=x,b=";
    EXPECT_EQ(generic_parse_monolithic(fc, block), 0);
    EXPECT_EQ(r.keys, "a(flag);b=[];");
    // record_ops supplies no duplication hook, so the copy is refused.
    EXPECT_EQ(vfs_dup_fs_context(fc), ERR_PTR(-EOPNOTSUPP));
    // The recorder lives on this stack frame, so the context lets go of it before being released.
    fc->fs_private = nullptr;
    put_fs_context(fc);
}

constexpr constant_table modes[] = {{"fast", 1}, {"safe", 2}, {nullptr, 0}};
// A row holds the key, its conversion, the number a match returns, flags, and data for the
// conversion. A null conversion means a plain flag. The data is the number base for oct and the
// list of names for mode. The row with a null key ends the table.
const fs_parameter_spec table[] = {
    {"x", nullptr, 1, fs_param_neg_with_no, nullptr},
    {"y", nullptr, 2, 0, nullptr},
    {"on", fs_param_is_bool, 3, 0, nullptr},
    {"num", fs_param_is_u32, 4, 0, nullptr},
    {"oct", fs_param_is_u32, 5, 0, reinterpret_cast<const void *>(8ul)},
    {"fd", fs_param_is_fd, 6, 0, nullptr},
    {"str", fs_param_is_string, 7, 0, nullptr},
    {"mode", fs_param_is_enum, 8, 0, modes},
    {"old", nullptr, 9, fs_param_deprecated, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

struct parsed {
    int ret;
    fs_parse_result r;
};

parsed parse(const char *key, const char *value)
{
    char buf[64] = {};
    fs_parameter p = {};
    p.key = key;
    p.type = value ? fs_value_is_string : fs_value_is_flag;
    if (value) {
        // Copying at most 63 bytes into the zeroed buffer keeps it terminated.
        strncpy(buf, value, sizeof(buf) - 1);
        p.string = buf;
        p.size = strlen(buf);
    }
    p_log log = {"tbl", nullptr};
    parsed out;
    // Callers read r only after a successful ret; for refusals they check the code alone.
    out.ret = __fs_parse(&log, table, &p, &out.r);
    return out;
}

TEST(FsParse, negation_needs_the_flag_and_a_name_after_no)
{
    // "nox" has no row of its own: it matches x with "no" removed, which the row's flag permits.
    // "no" alone leaves an empty name and matches nothing.
    parsed p = parse("nox", nullptr);
    EXPECT_EQ(p.ret, 1);
    EXPECT_TRUE(p.r.negated);
    EXPECT_FALSE(p.r.boolean);
    EXPECT_EQ(parse("noy", nullptr).ret, -ENOPARAM) << "y does not accept the no form";
    EXPECT_EQ(parse("no", nullptr).ret, -ENOPARAM);
    p = parse("x", nullptr);
    EXPECT_EQ(p.ret, 1);
    EXPECT_TRUE(p.r.boolean);
    seam_log_clear();
    EXPECT_EQ(parse("x", "1").ret, -EINVAL);
    EXPECT_TRUE(log_has("tbl: Unexpected value for 'x'")) << seam_log();
    seam_log_clear();
    // Deprecation only warns; the parameter still matches and returns its number.
    EXPECT_EQ(parse("old", nullptr).ret, 9);
    EXPECT_TRUE(log_has("tbl: Deprecated parameter 'old'")) << seam_log();
}

TEST(FsParse, value_conversions)
{
    // Without a base, num takes the 0x prefix and gives 16; base 8 refuses the x and reads 17 as
    // 15. 4294967296 is one more than 32 bits hold, and 2147483648 one more than the largest int,
    // the highest descriptor accepted.
    struct {
        const char *key, *value;
        int ret;
        unsigned long long v;
    } cases[] = {
        {"on", "on", -EINVAL, 0}, {"on", "yes", 3, 1},          {"on", "false", 3, 0},
        {"num", "0x10", 4, 16},   {"oct", "0x10", -EINVAL, 0},  {"oct", "17", 5, 15},
        {"num", "4294967296", -EINVAL, 0},
        {"fd", "2147483648", -EINVAL, 0}, {"fd", "2147483647", 6, 2147483647},
        {"str", "", -EINVAL, 0},  {"str", "text", 7, 0},        {"mode", "safe", 8, 2},
        {"mode", "slow", -EINVAL, 0},
    };
    for (auto &c : cases) {
        seam_log_clear();
        parsed p = parse(c.key, c.value);
        EXPECT_EQ(p.ret, c.ret) << c.key << "=" << c.value;
        // A string result has no number to compare, so for str only the return code is checked.
        if (c.ret >= 0 && std::string(c.key) != "str") {
            unsigned long long got = c.key == std::string("on") ? p.r.boolean : p.r.uint_32;
            EXPECT_EQ(got, c.v) << c.key << "=" << c.value;
        }
        if (c.ret == -EINVAL) {
            EXPECT_TRUE(log_has((std::string("tbl: Bad value for '") + c.key + "'").c_str())) << seam_log();
        }
    }
    seam_log_clear();
    EXPECT_EQ(parse("num", nullptr).ret, -EINVAL) << "a valued key given as a flag reaches its conversion";
    EXPECT_TRUE(log_has("Bad value for 'num'"));
}

} // namespace
