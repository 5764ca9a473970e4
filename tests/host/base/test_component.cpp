// Aggregate components: the master binds once, when its last part arrives,
// duplicates are skipped, a deferring part unbinds the earlier ones, and a
// removed part takes the master down.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <cstring>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/component.h>
#include <morvu/device_standin.h>
#include <morvu/devres.h>
#include <morvu/seq_file.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>

namespace {
// The kernel-internal number; the C library has none.
constexpr int EPROBE_DEFER = 517;
// Every callback writes here, so one string shows the order of events across parts and masters: "M
// " and "m " for master bind and unbind, "b", "u" and "r" plus a part id for part bind, unbind and
// resource release. It does not say which master wrote an "M", because both masters share the same
// ops.
std::string trace;
// Part ids run from 0 to 2, so -1 matches no part and turns the failure off. fail_with is read
// only when an id matches, which is why SetUp resets just the first of the two.
int fail_bind_of = -1, fail_with;

struct part {
    device dev;
    int id;
};

// Valid only for a device embedded in a part. The two master devices of the fixture stand alone
// and must not be passed here.
part *part_of(device *dev) { return container_of(dev, part, dev); }

void note_res(device *, void *res) { trace += "r" + std::to_string(*static_cast<int *>(res)) + " "; }

// The failure check comes before the allocation and the trace entry, so a refused bind leaves
// neither a resource nor a "b" behind. With fail_bind_of = 2, parts 0 and 1 write "b0 b1 " and
// part 2 writes nothing.
int part_bind(device *comp, device *, void *)
{
    int id = part_of(comp)->id;
    if (id == fail_bind_of)
        return fail_with;
    // The record hangs on the part's own device and carries the part id, so its release shows in
    // the trace as "r" with the same number as the bind that made it.
    auto *res = static_cast<int *>(devres_alloc(note_res, sizeof(int), GFP_KERNEL));
    *res = id;
    devres_add(comp, res);
    trace += "b" + std::to_string(id) + " ";
    return 0;
}
void part_unbind(device *comp, device *, void *) { trace += "u" + std::to_string(part_of(comp)->id) + " "; }
constexpr component_ops part_ops = {part_bind, part_unbind};

// "M " is written before any part is bound, so it precedes the "b" entries. The result of
// component_bind_all is passed on, which makes a failing part fail the whole master.
int master_bind(device *m)
{
    trace += "M ";
    return component_bind_all(m, nullptr);
}
void master_unbind(device *m)
{
    trace += "m ";
    component_unbind_all(m, nullptr);
}
constexpr component_master_ops master_ops = {master_bind, master_unbind};

// Matches by address: data is the device pointer that match_of stored in the entry, so names and
// ids play no role.
int compare_part(device *dev, void *data) { return dev == data; }

struct component_fixture : ::testing::Test {
    part parts[3];
    device master, master2;
    void SetUp() override
    {
        static const char *names[] = {"part0", "part1", "part2"};
        for (int i = 0; i < 3; i++) {
            device_standin_init(&parts[i].dev, names[i]);
            parts[i].id = i;
        }
        device_standin_init(&master, "master");
        device_standin_init(&master2, "master2");
        trace.clear();
        fail_bind_of = -1;
        seam_log_clear();
    }
    // Runs after a failed ASSERT too, so resources that a test left on a device are released
    // before the fixture's members are destroyed.
    void TearDown() override
    {
        devres_release_every(&master);
        devres_release_every(&master2);
        for (part &p : parts)
            devres_release_every(&p.dev);
    }
    // Starts from a null match and lets each call extend it. Ids may repeat, as in {0, 0}, and
    // give one entry each. An empty list would return null, which component_master_add_with_match
    // refuses with -EINVAL. The entries hold pointers into parts, so a match must not outlive the
    // fixture.
    component_match *match_of(device *m, std::initializer_list<int> ids)
    {
        component_match *match = nullptr;
        for (int i : ids)
            component_match_add_release(m, &match, nullptr, compare_part, &parts[i].dev);
        return match;
    }
    // The string is built from s.count rather than from a terminating zero, so it holds exactly
    // what was written to the buffer.
    std::string show(device *m)
    {
        char buf[1024];
        seq_file s = {buf, sizeof(buf), 0};
        EXPECT_EQ(component_debug_show_for(&s, m), 0);
        return std::string(buf, s.count);
    }
};
} // namespace

TEST_F(component_fixture, master_binds_once_when_the_last_part_arrives)
{
    // The two rounds register in the orders master, part0, part1 and part0, master, part1. Both
    // must give the same trace, since only the arrival of the last part may start the bind.
    for (bool master_first : {true, false}) {
        trace.clear();
        if (!master_first) {
            ASSERT_EQ(component_add(&parts[0].dev, &part_ops), 0);
        }
        ASSERT_EQ(component_master_add_with_match(&master, &master_ops, match_of(&master, {0, 1})), 0);
        if (master_first) {
            ASSERT_EQ(component_add(&parts[0].dev, &part_ops), 0);
        }
        EXPECT_EQ(trace, "") << master_first;
        if (master_first) {
            std::string s = show(&master);
            // Only part1 is absent at this point. Its line has no device name to show, so
            // "(unknown)" fills the 40-wide name column and the status is right-aligned in the
            // next 20.
            EXPECT_NE(s.find("(unknown)                                      not registered\n"), std::string::npos)
                << s;
        }
        ASSERT_EQ(component_add(&parts[1].dev, &part_ops), 0);
        EXPECT_EQ(trace, "M b0 b1 ") << master_first;
        // Deleting the master while its parts are still registered is what triggers the unbind.
        // The parts are deleted afterwards, when they are no longer bound.
        component_master_del(&master, &master_ops);
        EXPECT_EQ(trace, "M b0 b1 m u1 r1 u0 r0 ") << "unbound newest first with their resources";
        component_del(&parts[0].dev, &part_ops);
        component_del(&parts[1].dev, &part_ops);
        // Clears the managed resources left on the master, so that the second round starts from
        // the same state as the first.
        devres_release_every(&master);
    }
    EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr);
}

TEST_F(component_fixture, debug_text_of_a_bound_master)
{
    ASSERT_EQ(component_add(&parts[0].dev, &part_ops), 0);
    ASSERT_EQ(component_master_add_with_match(&master, &master_ops, match_of(&master, {0})), 0);
    // A rule spans both columns and the space between them: 40 + 1 + 20 = 61. The full text has
    // six lines of 62 characters with their newline and one empty line, 373 in all, which fits
    // both want and the buffer in show.
    std::string dashes(61, '-');
    char want[512];
    snprintf(want, sizeof(want), "%-40s %20s\n%s\n%-40s %20s\n\n%-40s %20s\n%s\n%-40s %20s\n", "master name", "status",
             dashes.c_str(), "master", "bound", "device name", "status", dashes.c_str(), "part0", "bound");
    EXPECT_EQ(show(&master), want);
    // Here the bound part goes before its master, the reverse of the order in the other tests that
    // delete a bound master.
    component_del(&parts[0].dev, &part_ops);
    component_master_del(&master, &master_ops);
}

TEST_F(component_fixture, a_part_matched_by_two_masters_binds_for_the_first_only)
{
    ASSERT_EQ(component_add(&parts[0].dev, &part_ops), 0);
    ASSERT_EQ(component_add(&parts[1].dev, &part_ops), 0);
    ASSERT_EQ(component_master_add_with_match(&master, &master_ops, match_of(&master, {0})), 0);
    EXPECT_EQ(trace, "M b0 ");
    // part0 is claimed: the second master waits for it.
    ASSERT_EQ(component_master_add_with_match(&master2, &master_ops, match_of(&master2, {0, 1})), 0);
    // Having to wait is not an error: the second master registered with 0. Its other part, part1,
    // is free, but no bind starts until all of its parts can be had, so there is no second "M".
    EXPECT_EQ(trace, "M b0 ");
    component_master_del(&master, &master_ops);
    component_master_del(&master2, &master_ops);
    component_del(&parts[0].dev, &part_ops);
    component_del(&parts[1].dev, &part_ops);
}

TEST_F(component_fixture, a_part_matched_twice_by_one_master_is_bound_once)
{
    ASSERT_EQ(component_add(&parts[0].dev, &part_ops), 0);
    // Both entries resolve to the same device. The master must count as complete with that one
    // part, and the part must be bound and unbound once, not once per entry.
    ASSERT_EQ(component_master_add_with_match(&master, &master_ops, match_of(&master, {0, 0})), 0);
    EXPECT_EQ(trace, "M b0 ");
    component_master_del(&master, &master_ops);
    EXPECT_EQ(trace, "M b0 m u0 r0 ");
    component_del(&parts[0].dev, &part_ops);
}

TEST_F(component_fixture, deferring_part_is_silent_and_unbinds_the_earlier_ones)
{
    // Part 2 is the last to arrive, so its add starts the master bind. Parts 0 and 1 bind, part 2
    // refuses, and the two are undone newest first. The error travels back through master_bind to
    // the component_add call.
    fail_bind_of = 2;
    fail_with = -EPROBE_DEFER;
    ASSERT_EQ(component_master_add_with_match(&master, &master_ops, match_of(&master, {0, 1, 2})), 0);
    ASSERT_EQ(component_add(&parts[0].dev, &part_ops), 0);
    ASSERT_EQ(component_add(&parts[1].dev, &part_ops), 0);
    EXPECT_EQ(component_add(&parts[2].dev, &part_ops), -EPROBE_DEFER);
    // There is no "m " here: the master's unbind callback is not called for a bind that did not
    // succeed.
    EXPECT_EQ(trace, "M b0 b1 u1 r1 u0 r0 ");
    EXPECT_EQ(strstr(seam_log(), "fail"), nullptr) << "a deferral prints nothing: " << seam_log();

    fail_with = -EIO;
    trace.clear();
    // Adding part 2 again works because the failed add did not leave it registered, whereas parts
    // 0 and 1 stayed. This time the error is not a deferral, so both the part and the master are
    // reported, with -EIO printed as -5.
    EXPECT_EQ(component_add(&parts[2].dev, &part_ops), -EIO);
    EXPECT_NE(strstr(seam_log(), "master: failed to bind part2 (ops "), nullptr);
    EXPECT_NE(strstr(seam_log(), "master: master bind failed: -5\n"), nullptr);
    fail_bind_of = -1;
    trace.clear();
    // Each new attempt binds from the first part again, so the trace shows all three and not just
    // the newcomer.
    ASSERT_EQ(component_add(&parts[2].dev, &part_ops), 0);
    EXPECT_EQ(trace, "M b0 b1 b2 ");

    // Removing a bound part takes the master down; it stays registered.
    trace.clear();
    component_del(&parts[1].dev, &part_ops);
    EXPECT_EQ(trace, "m u2 r2 u1 r1 u0 r0 ") << "the removed part is unbound with the rest";
    EXPECT_NE(show(&master).find("not registered"), std::string::npos);
    trace.clear();
    // The master kept its registration and its match, so the return of the one absent part is
    // enough to bind everything again.
    ASSERT_EQ(component_add(&parts[1].dev, &part_ops), 0);
    EXPECT_EQ(trace, "M b0 b1 b2 ");
    component_master_del(&master, &master_ops);
    for (part &p : parts)
        component_del(&p.dev, &part_ops);
}

TEST_F(component_fixture, typed_zero_and_broken_matches_are_refused)
{
    EXPECT_EQ(component_add_typed(&parts[0].dev, &part_ops, 0), -EINVAL);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    EXPECT_EQ(component_master_add_with_match(&master, &master_ops, nullptr), -EINVAL);
    // A failed allocation turns the match pointer into an error pointer. The second call runs with
    // the failure setting back at -1, so its -ENOMEM is the stored error and not a new one.
    // Callers can therefore chain several adds unchecked and get the error from
    // component_master_add_with_match.
    component_match *failed = nullptr;
    seam_fail_allocations_after(0);
    component_match_add_release(&master, &failed, nullptr, compare_part, &parts[0].dev);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(PTR_ERR(failed), -ENOMEM);
    component_match_add_release(&master, &failed, nullptr, compare_part, &parts[0].dev);
    EXPECT_EQ(PTR_ERR(failed), -ENOMEM) << "an error stays";
    EXPECT_EQ(component_master_add_with_match(&master, &master_ops, failed), -ENOMEM);
    // None of the refused calls may have reached master_bind, which would have left an "M ".
    EXPECT_EQ(trace, "");
}
