// Module requests: the loader's command line and environment, the name
// limit at its exact edge, and the empty loader path.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_umh.h"
#include <morvu/module.h>
#include <morvu/errno.h>

namespace {

// Sends formatted module names through the request calls and checks the recorded helper
// invocation, the returned status and how many helpers were started. The status and the loader
// path are globals, so each test puts back what it changed.
TEST(kmod, runs_the_loader_with_the_fixed_environment_and_edge_names)
{
    const unsigned int started = seam_umh_started();
    EXPECT_EQ(request_module("fs-%s", "testfs"), -ENOENT) << "the loader's answer comes back";
    seam_kmod_status = 0;
    EXPECT_STREQ(seam_umh_last_request(),
                 "/sbin/modprobe\n-q\n--\nfs-testfs\n\nHOME=/\nTERM=morvu\nPATH=/sbin:/usr/sbin:/bin:/usr/bin\n");

    // 59 characters is the longest name accepted; 60 is refused, whether it comes from the
    // argument alone or from "x" plus 59.
    const std::string longest(59, 'm');
    EXPECT_EQ(__request_module(false, "%s", longest.c_str()), 0);
    EXPECT_NE(std::string(seam_umh_last_request()).find("--\n" + longest + "\n\n"), std::string::npos);
    EXPECT_EQ(seam_umh_started(), started + 2);

    const std::string too_long(60, 'm');
    EXPECT_EQ(request_module("%s", too_long.c_str()), -ENAMETOOLONG);
    EXPECT_EQ(request_module("x%s", longest.c_str()), -ENAMETOOLONG) << "formatted length counts";
    EXPECT_EQ(seam_umh_started(), started + 2) << "nothing started for a refused name";
    seam_kmod_status = -ENOENT;
}

TEST(kmod, empty_loader_path_refuses_every_request)
{
    const std::string saved = module_loader_path;
    module_loader_path[0] = 0;
    const unsigned int started = seam_umh_started();
    EXPECT_EQ(request_module("fs-%s", "testfs"), -ENOENT);
    EXPECT_EQ(__request_module(false, "tty-ldisc-%d", 3), -ENOENT);
    EXPECT_EQ(seam_umh_started(), started);
    // copy() writes no terminator, and none is needed: only the first byte was cleared, so the old
    // terminator is still in place.
    saved.copy(module_loader_path, saved.size());
}

} // namespace
