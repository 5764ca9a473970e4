// The text parsers of the interface files as tables: subtree_control,
// cgroup.procs, the limits files and pids.max.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include <morvu/cgroup.h>
#include <morvu/errno.h>
#include <morvu/string.h>

// Each test copies a text into a writable buffer, since the parsers take a plain char pointer,
// then compares the error and the stored value. Outputs start at a value no good case yields, so a
// missing or unwanted store shows up. The subtree_control test also changes global controller
// masks that the parser reads, and has to put them back for the tests that follow.
int pids_max_parse(char *buf, s64 *limit);

namespace {

TEST(CgroupParsers, subtree_control_tokens)
{
    const u16 saved = cgrp_dfl_inhibit_mask;
    // Inhibited controllers are refused by name, which the +cpuacct and +net_cls rows depend on.
    cgrp_dfl_inhibit_mask = (1u << cpuacct_cgrp_id) | (1u << net_cls_cgrp_id);
    struct Case {
        const char *text;
        int err;
        // One bit per controller id. The last token for a controller wins and clears its bit in
        // the other mask, so "+memory -memory" leaves enable 0 and disable 0x08.
        u16 enable, disable;
    } cases[] = {
        {"", 0, 0, 0},
        {"+pids", 0, 0x20, 0},
        {"  +pids  -io \n", 0, 0x20, 0x04},
        {"+memory -memory", 0, 0, 0x08},
        {"-memory +memory", 0, 0x08, 0},
        {"+cpu +rdma +io +memory +pids", 0, 0x6d, 0},
        {"+bogus", -EINVAL, 0, 0},
        {"pids", -EINVAL, 0, 0},
        {"*pids", -EINVAL, 0, 0},
        {"+cpuacct", -EINVAL, 0, 0},
        {"+net_cls", -EINVAL, 0, 0},
        {"+pids,+io", -EINVAL, 0, 0},
        {"+", -EINVAL, 0, 0},
        {"+pidss", -EINVAL, 0, 0},
    };
    for (const auto &k : cases) {
        char buf[64];
        strcpy(buf, k.text);
        // Success must write both masks, even for an empty text, which turns 0xffff into 0.
        u16 en = 0xffff, dis = 0xffff;
        int err = cgroup_subtree_control_parse(buf, &en, &dis);
        EXPECT_EQ(err, k.err) << '"' << k.text << '"';
        if (!err) {
            EXPECT_EQ(en, k.enable) << k.text;
            EXPECT_EQ(dis, k.disable) << k.text;
        }
    }
    cgroup_subsys_enabled_key[pids_cgrp_id] = false;
    char buf[] = "+pids";
    u16 en, dis;
    EXPECT_EQ(cgroup_subtree_control_parse(buf, &en, &dis), -EINVAL) << "a controller disabled at boot";
    cgroup_subsys_enabled_key[pids_cgrp_id] = true;
    cgrp_dfl_inhibit_mask = saved;
}

TEST(CgroupParsers, procs_pids)
{
    // The prefix picks the base: 0x10 is 16 and 010 is 8. 4294967296 is 2 to the power 32 and
    // would become pid 0 if cut to 32 bits, so it must fail.
    struct Case {
        const char *text;
        int err, pid;
    } cases[] = {{"0", 0, 0},        {"42\n", 0, 42},       {" 0x10 ", 0, 16},   {"010", 0, 8},
                 {"-1", -EINVAL, 0}, {"abc", -EINVAL, 0},   {"", -EINVAL, 0},    {"12 13", -EINVAL, 0},
                 {"4294967296", -EINVAL, 0}};
    for (const auto &k : cases) {
        char buf[32];
        strcpy(buf, k.text);
        int pid = -7;
        EXPECT_EQ(cgroup_procs_parse(buf, &pid), k.err) << '"' << k.text << '"';
        if (!k.err)
            EXPECT_EQ(pid, k.pid);
        else
            EXPECT_EQ(pid, -7) << "nothing stored on error";
    }
}

TEST(CgroupParsers, limits_files)
{
    // Numbers outside 0 to 2147483647 give -ERANGE, while text that is no number gives -EINVAL.
    struct Case {
        const char *text;
        int err, value;
    } cases[] = {{"max", 0, CGROUP_LIMIT_MAX}, {" max\n", 0, CGROUP_LIMIT_MAX}, {"0", 0, 0},
                 {"0x10", 0, 16},              {"2147483647", 0, 2147483647},    {"-1", -ERANGE, 0},
                 {"3x", -EINVAL, 0},           {"2147483648", -ERANGE, 0},       {"maxx", -EINVAL, 0}};
    for (const auto &k : cases) {
        char buf[32];
        strcpy(buf, k.text);
        int v = -7;
        EXPECT_EQ(cgroup_limit_parse(buf, &v), k.err) << '"' << k.text << '"';
        EXPECT_EQ(v, k.err ? -7 : k.value) << k.text;
    }
}

TEST(CgroupParsers, pids_max)
{
    // "max" is stored as 32769, one above the largest number accepted, so no written number can be
    // mistaken for it. Unlike the limits files, a number out of range gives -EINVAL here.
    struct Case {
        const char *text;
        int err;
        s64 value;
    } cases[] = {{"max", 0, 32769},      {"32768", 0, 32768},   {"0", 0, 0},           {"0x10", 0, 16},
                 {"32769", -EINVAL, 0}, {"-1", -EINVAL, 0},    {"4294967296", -EINVAL, 0},
                 {"1k", -EINVAL, 0},    {"", -EINVAL, 0}};
    for (const auto &k : cases) {
        char buf[32];
        strcpy(buf, k.text);
        s64 v = -7;
        EXPECT_EQ(pids_max_parse(buf, &v), k.err) << '"' << k.text << '"';
        EXPECT_EQ(v, k.err ? -7 : k.value) << k.text;
    }
}

} // namespace
