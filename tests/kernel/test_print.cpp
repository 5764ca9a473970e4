// Printing of kernel objects on the target: big-endian words, 32-bit
// pointers and the keyed hash as the image runs it.
#include <morvu/ktest.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/ioport.h>
#include <morvu/siphash.h>
#include <morvu/printf_engine.h>
#include <morvu/dynamic_debug.h>
#include <morvu/jump_label.h>
#include <morvu/uuid.h>
#include <morvu/errno.h>
#include <uapi/in6.h>
#include <morvu/log_ring.h>
#include <morvu/platform_device.h>
#include <morvu/err.h>
#include "ktest_netdev.h"

// Each extension is checked by formatting one known value and comparing the whole text, so a
// changed separator, padding or letter case fails as surely as a wrong digit. The values are
// passed by address, since these forms read the object behind the pointer.
KTEST(print, network_addresses_and_resources)
{
    char buf[96];
    const u8 a4[4] = {192, 168, 1, 1};
    // The same four bytes give three texts: plain decimal, each part padded to three digits (1
    // becomes 001), and with the l suffix the bytes in reverse order.
    snprintf(buf, sizeof(buf), "%pI4 %pi4 %pI4l", a4, a4, a4);
    KT_EXPECT_STREQ(buf, "192.168.1.1 192.168.001.001 1.1.168.192");
    sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = 80; // network order is this processor's order
    const u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    memcpy(sa.sin6_addr.s6_addr, a6, sizeof(a6));
    // The family field selects the IPv6 form, so it has to be set before this call. The c shortens
    // the zero run to ::, and the p adds the port, which brings the square brackets.
    snprintf(buf, sizeof(buf), "%pISpc", &sa);
    KT_EXPECT_STREQ(buf, "[2001:db8::1]:80");
    // The end address is inclusive: 0xe0000000 to 0xe00fffff covers 0x100000 bytes. %pR turns the
    // flags into words, while %pr prints them as the raw number.
    resource_node r = {0xe0000000, 0xe00fffff, "ccsr", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    snprintf(buf, sizeof(buf), "%pR %pr", &r, &r);
    KT_EXPECT_STREQ(buf, "[mem 0xe0000000-0xe00fffff] [mem 0xe0000000-0xe00fffff flags 0x200]");
    // 0xcc0 has four bits set, yet the expected text gives them one name, so the combined mask
    // must be matched before its single bits. The remaining 0x100 is named separately.
    u32 gfp = 0xcc0 | 0x100;
    snprintf(buf, sizeof(buf), "%pGg", &gfp);
    KT_EXPECT_STREQ(buf, "GFP_KERNEL|__GFP_ZERO");
}

KTEST(print, keyed_hash_and_hidden_pointers)
{
    // The two words are the bytes 00 to 0f, eight to a word with the lowest byte first. Being
    // written as integers, they hold the same values on this big-endian processor.
    const siphash_key key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    KT_EXPECT_EQ(siphash_1u32(0x03020100u, &key), 0xcf2794e0277187b7ULL);
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", (void *)0xc0001000);
    // The state of the running image decides which text is right. In the product below only the
    // low 32 bits count: 0x88647000 from the 0x1000 part plus 0x40000000 from the top part gives
    // 0xc8647000.
    if (ktest_boot_word("debug_boot_weak_hash")) {
        // The multiplicative hash wins over the key: 0xc0001000 * 0x61c88647.
        KT_EXPECT_STREQ(buf, "c8647000");
    } else if (static_key_enabled(&ptr_key_unfilled)) {
        // The generator is not ready yet: plain pointers stay hidden.
        KT_EXPECT_STREQ(buf, "(ptrval)");
    } else {
        KT_EXPECT(strcmp(buf, "(ptrval)") != 0 && strcmp(buf, "c0001000") != 0 && strlen(buf) == 8);
    }
    // Null and error values are not hashed: 0xfffffff4 is -12 as a 32-bit number and prints as it
    // stands. The expectation is therefore the same in all three cases above.
    snprintf(buf, sizeof(buf), "%p|%pK", (void *)0, (void *)0xfffffff4);
    KT_EXPECT_STREQ(buf, "00000000|fffffff4");
}

KTEST(print, dynamic_debug_queries_and_uuids)
{
    static const char mod[] = "ktmod";
    // The flags are read back from this array after the query, so the registered sites are these
    // very objects and not copies.
    static dyndbg_site sites[2] = {
        {mod, "kt_probe", "drivers/kt/kt.c", "probe\n", dyndbg_line_flags(40, 0), 0},
        {mod, "kt_irq", "drivers/kt/kt.c", "irq\n", dyndbg_line_flags(90, 0), 0},
    };
    KT_EXPECT_EQ(dynamic_debug_add_module(sites, 2, mod), 0);
    char q[] = "module ktmod line 50- +pf";
    KT_EXPECT_EQ(dynamic_debug_exec_queries(q, nullptr), 1);
    KT_EXPECT_EQ(dyndbg_site_flags(&sites[1]), DYNDBG_PRINT | DYNDBG_FUNCNAME);
    // Line number and flags are packed together by dyndbg_line_flags, so setting flags must leave
    // the line bits alone.
    KT_EXPECT_EQ(dyndbg_site_line(&sites[1]), 90u);
    char bad[] = "module ktmod +z";
    KT_EXPECT_EQ(dynamic_debug_exec_queries(bad, nullptr), -EINVAL);
    KT_EXPECT_EQ(dynamic_debug_forget_module(mod), 0);

    uuid_bytes u;
    uuid_gen(&u);
    // A random UUID carries version 4 in the high half of byte 6 and the bits 10 at the top of
    // byte 8; everything else may vary.
    KT_EXPECT((u.b[6] & 0xf0) == 0x40 && (u.b[8] & 0xc0) == 0x80);
}

// A network-device debug site on a registered test device: the line names
// the device and is logged at the debug level; with a parent it goes the
// parent's print path with the site's prefix and the parent's driver and
// name, without one it is the name alone.
KTEST(print, network_device_debug_site)
{
    static dyndbg_site site = {"ktmod", "kt_xmit", "drivers/kt/kt.c", "queue %d stopped\n",
                               dyndbg_line_flags(12, DYNDBG_PRINT | DYNDBG_FUNCNAME), 0};
    platform_device *parent = platform_device_register_simple("kt-print-nd", PLATFORM_DEVID_NONE, nullptr, 0);
    KT_EXPECT(!IS_ERR(parent));
    net_device *bare = ktnet_alloc(1, 1);
    net_device *child = ktnet_alloc(1, 1);
    KT_EXPECT(bare && child);
    if (IS_ERR(parent) || !bare || !child) {
        // Any one of the three may have failed alone, so each is undone only if it was obtained.
        if (bare)
            free_netdev(bare);
        if (child)
            free_netdev(child);
        if (!IS_ERR(parent))
            platform_device_unregister(parent);
        return;
    }
    // The parent is linked before registration, so that the device is already below it when it is
    // registered.
    child->dev.parent = &parent->dev;
    const int bare_ret = register_netdev(bare);
    // The child is tried only after the bare device succeeded. The -1 marks it as not registered,
    // which lets the failure path treat both cases alike.
    const int child_ret = bare_ret ? -1 : register_netdev(child);
    KT_EXPECT_EQ(bare_ret, 0);
    KT_EXPECT_EQ(child_ret, 0);
    if (bare_ret || child_ret) {
        // On this path the child was never registered, so it is just freed. The bare device may
        // have been, and then has to be unregistered instead.
        free_netdev(child);
        if (bare_ret)
            free_netdev(bare);
        else
            ktnet_unregister(bare);
        platform_device_unregister(parent);
        return;
    }
    char want[96];
    int level = -1;

    // Taking the next sequence number first limits the count to lines logged from here on.
    u64 seq = log_ring_next_seq(log_ring_current);
    __dynamic_netdev_dbg(&site, bare, "queue %d stopped\n", 3);
    snprintf(want, sizeof(want), "%s: queue 3 stopped", bare->name);
    KT_EXPECT_EQ(ktest_log_count(seq, want, &level), 1);
    KT_EXPECT_EQ(level, 7);
    snprintf(want, sizeof(want), "kt_xmit: %s:", bare->name);
    // The site asks for the function name, but without a parent it is not printed; a count of 0
    // proves that the prefix is absent.
    KT_EXPECT_EQ(ktest_log_count(seq, want), 0);

    seq = log_ring_next_seq(log_ring_current);
    __dynamic_netdev_dbg(&site, child, "queue %d stopped\n", 0);
    snprintf(want, sizeof(want), "kt_xmit: platform kt-print-nd %s: queue 0 stopped", child->name);
    // Reset so that the 7 left by the first message cannot satisfy the check below.
    level = -1;
    KT_EXPECT_EQ(ktest_log_count(seq, want, &level), 1);
    KT_EXPECT_EQ(level, 7);

    // The devices go before the parent, because the child still points to it.
    ktnet_unregister(child);
    ktnet_unregister(bare);
    platform_device_unregister(parent);
}
