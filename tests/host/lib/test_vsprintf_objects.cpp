// Pointer extensions for kernel objects: resources, network and socket
// addresses, flag names, device-tree nodes, times and the error texts.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstring>
#include <string>
#include "../of/of_test_util.h"
#include "kernel_format.h"
#include <morvu/sprintf.h>
#include <morvu/printf_engine.h>
#include <morvu/ioport.h>
#include <morvu/rtc.h>
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include <morvu/fs.h>
#include <morvu/time.h>
#include <uapi/in.h>
#include <uapi/in6.h>

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {
in6_addr v6(std::initializer_list<u16> groups)
{
    in6_addr a = {};
    int i = 0;
    for (u16 g : groups) {
        a.s6_addr[2 * i] = (u8)(g >> 8);
        a.s6_addr[2 * i + 1] = (u8)g;
        i++;
    }
    return a;
}

void set_be16(void *p, u16 v)
{
    u8 *b = (u8 *)p;
    b[0] = (u8)(v >> 8);
    b[1] = (u8)v;
}
} // namespace

TEST(pointer_objects, resources)
{
    resource_node io = {0x100, 0x1ff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(fmt("%pR", &io), "[io  0x0100-0x01ff]");
    resource_node mem = {0xe0000000, 0xe0000000, "m", IORESOURCE_MEM | IORESOURCE_MEM_64, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(fmt("%pR", &mem), "[mem 0xe0000000 64bit]");
    EXPECT_EQ(fmt("%pr", &mem), "[mem 0xe0000000 flags 0x100200]");
    resource_node unset = {0, 0xfff, "u", IORESOURCE_MEM | IORESOURCE_UNSET, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(fmt("%pR", &unset), "[mem size 0x00001000]");
    resource_node all = {0x1000, 0x1fff, "a",
                         IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW |
                             IORESOURCE_DISABLED,
                         0, nullptr, nullptr, nullptr};
    EXPECT_EQ(fmt("%pR", &all), "[mem 0x00001000-0x00001fff 64bit pref window disabled]");
    resource_node irq = {17, 17, "i", IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(fmt("%pR", &irq), "[irq 17]");
    resource_node bus = {0, 0x1f, "b", IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(fmt("%pR", &bus), "[bus 00-1f]");
    resource_node none = {0x10, 0x20, "n", 0x4, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(fmt("%pR", &none), "[??? 0x00000010-0x00000020 flags 0x4]") << "unknown type forces the raw form";
    EXPECT_EQ(fmt("%.8pR|", &io), "[io  0x0|");
    EXPECT_EQ(fmt("%pR", (void *)nullptr), "(null)");
}

TEST(pointer_objects, ipv4_addresses)
{
    const u8 a[4] = {192, 168, 1, 1};
    EXPECT_EQ(fmt("%pI4", a), "192.168.1.1");
    EXPECT_EQ(fmt("%pi4", a), "192.168.001.001");
    EXPECT_EQ(fmt("%pI4l", a), "1.1.168.192");
    EXPECT_EQ(fmt("%pI4n %pI4h %pI4b", a, a, a), "192.168.1.1 192.168.1.1 192.168.1.1");
    EXPECT_EQ(fmt("%16pI4|", a), "     192.168.1.1|");
    EXPECT_EQ(fmt("%pI5", a), "(%pI?)");
    EXPECT_EQ(fmt("%pi", a), "(%pi?)");
    EXPECT_EQ(fmt("%pI4", (void *)16), "(efault)");
}

TEST(pointer_objects, ipv6_addresses)
{
    in6_addr a = v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1});
    EXPECT_EQ(fmt("%pI6", &a), "2001:0db8:0000:0000:0001:0000:0000:0001");
    EXPECT_EQ(fmt("%pi6", &a), "20010db8000000000001000000000001");
    struct {
        std::initializer_list<u16> groups;
        const char *text;
    } cases[] = {
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:1.2.3.4"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{1, 0, 2, 0, 3, 0, 4, 0}, "1:0:2:0:3:0:4:0"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xfe80, 0, 0, 0, 0, 0x5efe, 0x0a00, 0x0001}, "fe80::5efe:10.0.0.1"},
        {{0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0x0a00, 0x0001}, "fe80::200:5efe:10.0.0.1"},
        {{1, 2, 0, 0, 0, 3, 0, 0}, "1:2::3:0:0"},
    };
    for (auto &c : cases) {
        in6_addr x = v6(c.groups);
        EXPECT_EQ(fmt("%pI6c", &x), c.text);
    }
    EXPECT_EQ(fmt("%pi6c", &a), "20010db8000000000001000000000001") << "compression only with I";
}

TEST(pointer_objects, socket_addresses)
{
    sockaddr_in6 s6 = {};
    s6.sin6_family = AF_INET6;
    set_be16(&s6.sin6_port, 80);
    s6.sin6_addr = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(fmt("%pISpc", &s6), "[2001:db8::1]:80");
    EXPECT_EQ(fmt("%pISc", &s6), "2001:db8::1");
    u8 *flow = (u8 *)&s6.sin6_flowinfo;
    flow[0] = 0xf1; flow[1] = 0x23; flow[2] = 0x45; flow[3] = 0x67;
    s6.sin6_scope_id = 3;
    EXPECT_EQ(fmt("%pISpfsc", &s6), "[2001:db8::1]:80/19088743%3") << "flow label keeps its low 28 bits";
    EXPECT_EQ(fmt("%piSp", &s6), "[20010db8000000000000000000000001]:80");

    sockaddr_in s4 = {};
    s4.sin_family = AF_INET;
    set_be16(&s4.sin_port, 8080);
    const u8 a[4] = {10, 0, 0, 1};
    memcpy(&s4.sin_addr, a, 4);
    EXPECT_EQ(fmt("%pISp", &s4), "10.0.0.1:8080");
    EXPECT_EQ(fmt("%piS", &s4), "010.000.000.001");
    EXPECT_EQ(fmt("%pISl", &s4), "1.0.0.10");
    EXPECT_EQ(fmt("%pISp-", &s4), "10.0.0.1:8080-");

    sockaddr_in other = s4;
    other.sin_family = 1;
    EXPECT_EQ(fmt("%pIS", &other), "(einval)");
}

TEST(pointer_objects, flag_names)
{
    u32 page = 0x1d;
    EXPECT_EQ(fmt("%pGp", &page), "locked|uptodate|dirty|lru");
    page = 0x80001001;
    EXPECT_EQ(fmt("%pGp", &page), "locked|reserved") << "the zone bit is masked off";
    page = 0x400000;
    EXPECT_EQ(fmt("[%pGp]", &page), "[]");
    u32 gfp = 0xcc0;
    EXPECT_EQ(fmt("%pGg", &gfp), "GFP_KERNEL");
    gfp = 0x1000cc0;
    EXPECT_EQ(fmt("%pGg", &gfp), "GFP_KERNEL|0x1000000");
    gfp = 0xa20 | 0x2000;
    EXPECT_EQ(fmt("%pGg", &gfp), "GFP_ATOMIC|__GFP_NOWARN");
    gfp = 0x400;
    EXPECT_EQ(fmt("%pGg", &gfp), "__GFP_DIRECT_RECLAIM");
    u32 vma = 0x80000073;
    EXPECT_EQ(fmt("%pGv", &vma), "read|write|mayread|maywrite|mayexec|mergeable");
    u32 zero = 0;
    EXPECT_EQ(fmt("[%pGv]", &zero), "[]");
    EXPECT_EQ(fmt("%pGx", &zero), "(%pG?)");
    EXPECT_EQ(fmt("%pGg", (void *)nullptr), "(null)");
}

TEST(pointer_objects, times)
{
    rtc_calendar_time tm = {9, 5, 8, 31, 0, 120, 0, 0, 0};
    EXPECT_EQ(fmt("%ptR", &tm), "2020-01-31T08:05:09");
    EXPECT_EQ(fmt("%ptRd", &tm), "2020-01-31");
    EXPECT_EQ(fmt("%ptRt", &tm), "08:05:09");
    EXPECT_EQ(fmt("%ptRr", &tm), "0120-00-31T08:05:09");
    EXPECT_EQ(fmt("%ptRdr", &tm), "0120-00-31");
    s64 secs = 1580457909; // 2020-01-31 08:05:09 UTC
    EXPECT_EQ(fmt("%ptT", &secs), "2020-01-31T08:05:09");
    secs = 951782400; // 2000-02-29 00:00:00
    EXPECT_EQ(fmt("%ptTd", &secs), "2000-02-29");
    secs = -1;
    EXPECT_EQ(fmt("%ptT", &secs), "1969-12-31T23:59:59");
    EXPECT_EQ(fmt("%ptX", &tm), "(%pt?)");
    EXPECT_EQ(fmt("%ptT", (void *)nullptr), "(null)");
    broken_down_time leap;
    time64_to_tm(951782400, 0, &leap);
    EXPECT_EQ(leap.tm_yday, 59);
    EXPECT_EQ(leap.tm_wday, 2);
}

TEST(pointer_objects, letters_waiting_for_their_records)
{
    int x = 0;
    EXPECT_EQ(fmt("%pC", &x), "(%pC?)");
    EXPECT_EQ(fmt("%pCn", (void *)nullptr), "(%pC?)") << "whatever the pointer";
    EXPECT_EQ(fmt("%pf", &x), "(%pf?)");
    EXPECT_EQ(fmt("%pfw", (void *)nullptr), "(null)");
    EXPECT_EQ(fmt("%pd", (void *)nullptr), "(null)");
    EXPECT_EQ(fmt("%pO", &x), "(%pO?)");
    EXPECT_EQ(fmt("%10pI|", &x), "    (%pI?)|");
}

TEST(pointer_objects, device_tree_nodes)
{
    oftest::loaded_tree t(oftest::dtb_from_text("print_nodes", R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    compatible = "acme,board";
    soc@e0000000 {
        compatible = "acme,soc", "simple-bus";
        #address-cells = <1>;
        #size-cells = <1>;
        serial0: serial@4500 {
            compatible = "ns16550";
            reg = <0x4500 0x100>;
            phandle = <7>;
        };
    };
};
)"));
    ASSERT_NE(of_root, nullptr);
    of_node *soc = of_find_node_by_path("/soc@e0000000");
    of_node *serial = of_find_node_by_path("/soc@e0000000/serial@4500");
    ASSERT_NE(soc, nullptr);
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(fmt("%pOF", serial), "/soc@e0000000/serial@4500");
    EXPECT_EQ(fmt("%pOFf", of_root), "/");
    EXPECT_EQ(fmt("%pOFP", of_root), "/");
    EXPECT_EQ(fmt("%pOFP", serial), "serial@4500");
    EXPECT_EQ(fmt("%pOFn", serial), "serial");
    EXPECT_EQ(fmt("%pOFp", serial), "7");
    EXPECT_EQ(fmt("%pOFc", soc), "acme,soc");
    EXPECT_EQ(fmt("%pOFC", soc), "\"acme,soc\",\"simple-bus\"");
    EXPECT_EQ(fmt("%pOFnc", serial), "serial:ns16550");
    EXPECT_EQ(fmt("%pOFnzp", serial), "serial") << "items stop at the first other letter";
    EXPECT_EQ(fmt("%pOFz", serial), "/soc@e0000000/serial@4500") << "no item letter: the path";
    unsigned long saved = serial->flags;
    serial->flags = 1ul << OF_NODE_POPULATED;
    EXPECT_EQ(fmt("%pOFF", serial), "--P-");
    serial->flags = saved;
    EXPECT_EQ(fmt("%12pOFn|", serial), "      serial|");
    EXPECT_EQ(fmt("%-12pOFn|", serial), "serial      |");
    EXPECT_EQ(fmt("%.3pOFC", soc), "\"acm\",\"sim\"") << "precision applies to each string";
    char small[8];
    EXPECT_EQ(snprintf(small, sizeof(small), "%pOF", serial), 25);
    EXPECT_STREQ(small, "/soc@e0");
}

namespace {

// A root '/', a directory 'b' below it and an entry 'a' in 'b'.
struct dentry_chain {
    dentry root = {}, b = {}, a = {};
    dentry_chain()
    {
        root.d_parent = &root;
        root.d_name.name = reinterpret_cast<const unsigned char *>("/");
        b.d_parent = &root;
        b.d_name.name = reinterpret_cast<const unsigned char *>("b");
        a.d_parent = &b;
        a.d_name.name = reinterpret_cast<const unsigned char *>("a");
    }
};

TEST(VsprintfObjects, dentry_names_by_depth_precision_and_width)
{
    dentry_chain c;
    EXPECT_EQ(fmt("%pd", &c.a), "a");
    EXPECT_EQ(fmt("%pd2", &c.a), "b/a");
    EXPECT_EQ(fmt("%pd3", &c.a), "/b/a");
    EXPECT_EQ(fmt("%pd4", &c.a), "/b/a");
    EXPECT_EQ(fmt("%pd", &c.root), "/");
    EXPECT_EQ(fmt("%pd2", &c.b), "/b");
    EXPECT_EQ(fmt("%.2pd3", &c.a), "/b");
    EXPECT_EQ(fmt("%6pd2", &c.a), "   b/a");
    EXPECT_EQ(fmt("%-6pd|", &c.a), "a     |");
    EXPECT_EQ(fmt("%pd", nullptr), "(null)");
    c.b.d_parent = reinterpret_cast<dentry *>(16);
    EXPECT_EQ(fmt("%pd3", &c.a), "(efault)");
    file f = {};
    f.f_location.dentry = &c.a;
    EXPECT_EQ(fmt("%pD", &f), "a");
}

} // namespace
