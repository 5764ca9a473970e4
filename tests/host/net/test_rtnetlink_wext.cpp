// Wireless-extensions requests on the host: the permission check before
// the lookup, the descriptor-driven copies of pointer arguments (the
// counted-terminator convention of the name requests, limits, bad
// pointers), the private-descriptor list, statistics and the spy helpers,
// on a registered device whose driver offers handlers.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_sched.h"
#include "net_start.h"
#include "base/device_fixture_bus.h"
#include <morvu/netdevice.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/rtnetlink.h>
#include <net/wext.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/rcupdate.h>

namespace {

int seen_length = -1; // token length the last handler saw
char seen_essid[40];

int h_name(net_device *, wext_request_info *, wext_argument *arg, char *)
{
    strcpy(arg->name, "IEEE 802.11");
    return 0;
}
int h_set_essid(net_device *, wext_request_info *, wext_argument *arg, char *extra)
{
    seen_length = arg->data.length;
    memcpy(seen_essid, extra, arg->data.length);
    return 0;
}
int h_get_essid(net_device *, wext_request_info *, wext_argument *arg, char *extra)
{
    // The terminator that strcpy writes is not counted: six letters, length 6. The length set here
    // is what the caller reads back from a get.
    strcpy(extra, "office");
    arg->data.length = 6;
    return 0;
}
// Fills the whole 32-byte text and leaves the length at the maximum.
int h_get_full(net_device *, wext_request_info *, wext_argument *, char *extra)
{
    memset(extra, 'n', 32);
    return 0;
}
// Reached for 0x8BE1 only. No pointer comes with that request, so the answer has to travel back in
// the request itself.
int h_priv(net_device *, wext_request_info *, wext_argument *arg, char *extra)
{
    // A fixed-size get of one integer is answered in the argument itself.
    EXPECT_EQ(static_cast<void *>(arg), static_cast<void *>(extra));
    arg->param.value = 4242;
    return 0;
}

// A slot is found by the command minus 0x8B00, so 0x8B1A runs standard[0x1A]. Slots that SetUp
// does not fill stay null and answer -EOPNOTSUPP, as 0x8B03 does.
wext_handler standard[0x8B1E - 0x8B00];
// The order here is the order in which the list request returns them: "getint" comes first and
// 0x8BE5 last. Having a descriptor does not mean a command has a handler; only 0x8BE1 has one.
const wext_private_arg private_args[5] = {
    {0x8BE1, 0, 0x4000 | IW_PRIV_SIZE_FIXED | 1, "getint"},
    {0x8BE2, 0, 0, "a"}, {0x8BE3, 0, 0, "b"}, {0x8BE4, 0, 0, "c"}, {0x8BE5, 0, 0, "d"},
};
// Indexed by the command minus 0x8BE0, so 0x8BE1 lands on slot 1. 0x8BE3 would be slot 3, beyond
// the two entries.
const wext_handler privates[2] = {nullptr, h_priv};
wext_statistics stats = {3, {50, 200, 190, 0x7}, {}, 1, 2, 3, 4, 5, 6};
wext_statistics *h_stats(net_device *) { return &stats; }
// After the standard handlers and their count, 2 is the length of privates and 5 the length of
// private_args. Both must follow any change to those arrays.
const wext_handler_table table = {standard, (u16)(sizeof standard / sizeof standard[0]), 2, 5,
                                  privates,  private_args, h_stats};

wext_spy_state spy;
// The spy helpers are given only the device and reach spy through this pointer, which is why a
// test can look at spy directly after calling them.
wext_device_data wdata = {&spy};

int w_open(net_device *) { return 0; }
int w_stop(net_device *) { return 0; }
constexpr netdev_ops w_ops = {.ndo_open = w_open, .ndo_stop = w_stop};
void w_setup(net_device *dev)
{
    dev->dev_ops = &w_ops;
    dev->type = 1;
    dev->addr_len = 6;
    dev->mtu = 1500;
}

class Wext : public ::testing::Test {
protected:
    void SetUp() override
    {
        dm_start_once();
        net_host_start();
        // Once per binary, whichever network-device suite runs first.
        if (dev_boot_phase) {
            proc_netdir_init();
            ASSERT_EQ(netdev_core_start(), 0);
        }
        standard[0x01] = h_name;
        standard[0x1A] = h_set_essid;
        standard[0x1B] = h_get_essid;
        standard[0x1D] = h_get_full;
        wlan = make("wl0", true);
        plain = make("eth9", false);
        seam_capable = true;
        seen_length = -1;
    }
    void TearDown() override
    {
        // The capability test ends with this switched off, so it is restored here and does not
        // leak into whatever runs next in the binary.
        seam_capable = true;
        rtnl_lock();
        unregister_netdevice(wlan);
        free_netdev(wlan);
        unregister_netdevice(plain);
        free_netdev(plain);
        rtnl_unlock();
        // What the teardown freed after a grace period goes now.
        rcu_barrier();
    }
    static net_device *make(const char *name, bool wireless)
    {
        net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, w_setup, 1, 1);
        // The namespace is set before registration and must be the one that call() passes in, or
        // the lookup by name would not find the device.
        dev->nd_net = &init_net;
        if (wireless) {
            dev->wireless_handlers = &table;
            dev->wireless_data = &wdata;
        }
        rtnl_lock();
        // A function that returns a value cannot use the ASSERT macros, so a failed registration
        // is recorded and the pointer is returned all the same.
        EXPECT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        return dev;
    }
    // Zeroing first gives a test a null pointer, zero length and zero flags unless it sets them.
    // The name is copied unchecked, so it must fit ifr_name with its terminator.
    static wext_request req(const char *name)
    {
        wext_request r;
        memset(&r, 0, sizeof r);
        strcpy(r.ifr_name, name);
        return r;
    }
    // The request's own address is the ioctl argument, so the answer appears in r. On failure r
    // keeps what the test put there.
    static int call(unsigned int cmd, wext_request *r)
    {
        return wext_ioctl_entry(&init_net, cmd, reinterpret_cast<unsigned long>(r));
    }
    net_device *wlan = nullptr;
    net_device *plain = nullptr;
};

TEST_F(Wext, changes_need_the_capability_before_any_lookup)
{
    wext_request r = req("nodev");
    EXPECT_EQ(call(0x8B01, &r), -ENODEV);
    r = req("eth9");
    EXPECT_EQ(call(0x8B01, &r), -EOPNOTSUPP); // no handlers
    r = req("wl0");
    EXPECT_EQ(call(0x8B01, &r), 0);
    EXPECT_STREQ(r.u.name, "IEEE 802.11");
    r = req("wl0");
    EXPECT_EQ(call(0x8B03, &r), -EOPNOTSUPP); // no such handler
    seam_capable = false;
    // The device does not exist, so -EPERM instead of -ENODEV proves that permission is checked
    // first. 0x8B2B and 0x8B35 are odd like the permitted 0x8B01, so the check does not go by even
    // and odd numbers alone.
    for (unsigned int cmd : {0x8B00u, 0x8B1Au, 0x8B2Bu, 0x8B35u}) {
        r = req("nodev");
        EXPECT_EQ(call(cmd, &r), -EPERM) << std::hex << cmd;
    }
    r = req("wl0");
    EXPECT_EQ(call(0x8B01, &r), 0);
}

TEST_F(Wext, name_requests_understand_a_counted_terminator_and_refuse_bad_pointers)
{
    // The text has 33 characters, so byte 32 is 'x' and not zero. With length 33 the handler still
    // sees 32, which shows that a length of one over the maximum is enough to drop the last token.
    char essid[40] = "office-network-with-a-long-name-x";
    struct {
        u16 length;
        bool null_ptr;
        int want;
        int handler_saw;
    } cases[] = {
        {33, false, 0, 32},            // 32 tokens and the terminator
        {34, false, -EFAULT, -1},      // beyond the string check
        {5, false, 0, 5},
        {0, false, 0, 0},
        {3, true, -EFAULT, -1},
    };
    for (const auto &c : cases) {
        // Left at -1, it shows that a refused request never reached the handler; 0 means that the
        // handler ran with an empty name.
        seen_length = -1;
        essid[4] = 'c';
        wext_request r = req("wl0");
        r.u.data.pointer = c.null_ptr ? nullptr : essid;
        r.u.data.length = c.length;
        EXPECT_EQ(call(0x8B1A, &r), c.want) << c.length;
        EXPECT_EQ(seen_length, c.handler_saw) << c.length;
    }
    // A zero last byte also marks the counted terminator.
    essid[4] = 0;
    wext_request r = req("wl0");
    r.u.data.pointer = essid;
    r.u.data.length = 5;
    EXPECT_EQ(call(0x8B1A, &r), 0);
    // Five bytes were counted and the fifth is zero, so one is taken off: 5 - 1 = 4. The same
    // length with 'c' in that place stayed 5 in the loop.
    EXPECT_EQ(seen_length, 4);

    char out[40] = {};
    r = req("wl0");
    r.u.data.pointer = out;
    // On a get the length is the room offered, 32, and comes back as the length of the answer, 6.
    // The zero-filled out ends the string whether or not a terminator is copied.
    r.u.data.length = 32;
    EXPECT_EQ(call(0x8B1B, &r), 0);
    EXPECT_STREQ(out, "office");
    EXPECT_EQ(r.u.data.length, 6);
    r = req("wl0");
    // The length is zero as well, yet a get refuses a null pointer; a zero-length set with a valid
    // pointer was accepted above.
    r.u.data.pointer = nullptr;
    EXPECT_EQ(call(0x8B1B, &r), -EFAULT);

    // A full-length text asked for the old way: its terminator comes from
    // the buffer's spare byte, nothing is read past it.
    char full[40];
    memset(full, 'x', sizeof full);
    r = req("wl0");
    r.u.data.pointer = full;
    r.u.data.length = 33;
    EXPECT_EQ(call(0x8B1D, &r), 0);
    // The 33 asked for is given back, although the handler filled only 32 bytes. Bytes 0 to 31 are
    // 'n', byte 32 is the terminator and byte 33 keeps its 'x'.
    EXPECT_EQ(r.u.data.length, 33);
    EXPECT_EQ(full[31], 'n');
    EXPECT_EQ(full[32], 0);
    EXPECT_EQ(full[33], 'x');
}

TEST_F(Wext, private_list_too_small_is_not_copied_back_and_fixed_gets_use_the_argument)
{
    wext_private_arg out[8];
    wext_request r = req("wl0");
    r.u.data.pointer = out;
    r.u.data.length = 2;
    EXPECT_EQ(call(0x8B0D, &r), -E2BIG);
    EXPECT_EQ(r.u.data.length, 2); // the request is not copied back on failure
    // Only the length needs raising, because the failed call left the pointer in r as it was.
    // Eight places hold the five descriptors.
    r.u.data.length = 8;
    EXPECT_EQ(call(0x8B0D, &r), 0);
    EXPECT_EQ(r.u.data.length, 5);
    EXPECT_STREQ(out[0].name, "getint");
    EXPECT_EQ(out[4].cmd, 0x8BE5u);

    r = req("wl0");
    EXPECT_EQ(call(0x8BE1, &r), 0);
    EXPECT_EQ(r.u.param.value, 4242);
    r = req("wl0");
    EXPECT_EQ(call(0x8BE3, &r), -EOPNOTSUPP); // past the private handlers
}

TEST_F(Wext, statistics_are_copied_and_their_updated_bits_cleared_on_request)
{
    wext_statistics got;
    wext_request r = req("wl0");
    r.u.data.pointer = &got;
    r.u.data.length = 32;
    r.u.data.flags = 1;
    // stats outlives a single test and the request clears bits in it, so the starting value is set
    // here.
    stats.qual.updated = 0x0f;
    EXPECT_EQ(call(0x8B0F, &r), 0);
    EXPECT_EQ(r.u.data.length, 32);
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.qual.level, 200);
    EXPECT_EQ(got.beacon, 6u);
    // The low three bits go and the rest stay: 0x0f becomes 0x08. The change shows in stats
    // because h_stats hands out its address, not a copy.
    EXPECT_EQ(stats.qual.updated, 0x08);
    r = req("eth9");
    r.u.data.pointer = &got;
    EXPECT_EQ(call(0x8B0F, &r), -EOPNOTSUPP);
}

TEST_F(Wext, spy_keeps_the_addresses_and_the_threshold_flag_flips_once_each_way)
{
    // Each address takes 16 bytes: two bytes of family, then the six address bytes. The length of
    // 2 counts addresses, not bytes.
    u8 addrs[2][16] = {{1, 0, 0xaa, 1, 2, 3, 4, 5}, {1, 0, 0xbb, 1, 2, 3, 4, 5}};
    wext_argument arg = {};
    arg.data.length = 2;
    ASSERT_EQ(iw_handler_set_spy(wlan, nullptr, &arg, reinterpret_cast<char *>(addrs)), 0);
    EXPECT_EQ(spy.spy_number, 2);
    // The thresholds follow a 16-byte address and a 4-byte quality, so low starts at 20 and high
    // at 24. The added 1 selects the level, the second byte of a quality.
    u8 thr[28] = {};
    thr[20 + 1] = 100; // low level
    thr[24 + 1] = 150; // high level
    ASSERT_EQ(iw_handler_set_thrspy(wlan, nullptr, &arg, reinterpret_cast<char *>(thr)), 0);
    const u8 *peer = addrs[1] + 2;
    // The flag sets below 100 and clears above 150; between them it keeps its state. So 140 after
    // 80 is still under, while 120 at the start is not.
    struct {
        u8 level;
        u8 under;
    } steps[] = {{120, 0}, {90, 1}, {80, 1}, {140, 1}, {160, 0}, {155, 0}};
    for (const auto &s : steps) {
        wext_quality q = {10, s.level, 0, 0x2};
        wireless_spy_update(wlan, peer, &q);
        EXPECT_EQ(spy.spy_thr_under[1], s.under) << (int)s.level;
        EXPECT_EQ(spy.spy_stat[1].level, s.level);
    }
    // All addresses come first and all qualities after them. The second address is therefore at 16
    // + 2 and the second level at 32 + 4 + 1 = 37.
    char out[2 * 16 + 2 * 4];
    ASSERT_EQ(iw_handler_get_spy(wlan, nullptr, &arg, out), 0);
    EXPECT_EQ(arg.data.length, 2);
    EXPECT_EQ(memcmp(out + 16 + 2, peer, 6), 0);
    EXPECT_EQ(static_cast<u8>(out[32 + 4 + 1]), 155);
    EXPECT_EQ(spy.spy_stat[1].updated & 0x7, 0);
}

TEST_F(Wext, stream_builders_stop_at_the_end_of_the_buffer)
{
    char buf[24];
    wext_event iwe = {};
    iwe.cmd = 0x8B15;
    char *p = iwe_stream_add_event(nullptr, buf, buf + sizeof buf, &iwe, 20);
    EXPECT_EQ(p, buf + 20);
    // Only 4 of the 24 bytes are left for an event of 20. Getting the same pointer back is how a
    // caller learns that nothing was added.
    EXPECT_EQ(iwe_stream_add_event(nullptr, p, buf + sizeof buf, &iwe, 20), p);
    iwe.u.data.length = 3;
    iwe.cmd = 0x8C02;
    char *q = iwe_stream_add_point(nullptr, buf, buf + sizeof buf, &iwe, "abc");
    // Eight bytes of header and three of data make 11, with no padding after the data.
    EXPECT_EQ(q, buf + 11);
    EXPECT_EQ(memcmp(buf + 8, "abc", 3), 0);
}

} // namespace
