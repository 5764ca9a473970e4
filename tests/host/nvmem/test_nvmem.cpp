// Providers and cells over a RAM provider: the content file's mode and
// bounds, cells from the tree with bit runs, stride and range refusals,
// lookups before registration, fixed-size readers, bit-cell writes that
// keep their neighbours, and the MAC address of a consumer node.
#include "base/device_fixture_bus.h"
#include "of/of_test_util.h"
#include "nvmem/nvmem_ready.h"
#include <morvu/nvmem.h>
#include <morvu/of.h>
#include <morvu/of_net.h>
#include <net/ethernet.h>
#include <morvu/slab.h>
#include <memory>

using namespace oftest;

namespace {

// Providers are registered over a 256-byte array in memory, and cells are then reached through the
// content file, tree phandles, board lookups and direct descriptions. This tree supplies the
// cells, laid out at fixed offsets that the tests repeat when they fill or compare the array, as
// well as consumers and deliberately malformed providers. The fixture loads it for each test,
// attaches devices to its nodes by path, and keeps lists of devices and providers so that TearDown
// can undo them in order. Tests mostly set bytes in the array, call one access path and compare
// the result with the array.
const char *tree = R"(/dts-v1/;
/ {
    ktnv: ktest-nvmem {
        #address-cells = <1>;
        #size-cells = <1>;
        bits_cell: bits@10 { reg = <0x10 2>; bits = <3 10>; };
        mac: mac-address@20 { reg = <0x20 6>; };
        six: six@30 { reg = <0x30 6>; };
        word: word@40 { reg = <0x40 4>; };
        nibble: nibble@50 { reg = <0x50 2>; bits = <4 8>; };
        seven: seven@70 { reg = <0x70 7>; };
        label { compatible = "no-reg"; };
    };
    unaligned {
        #address-cells = <1>;
        #size-cells = <1>;
        odd@3 { reg = <3 1>; };
    };
    outside {
        #address-cells = <1>;
        #size-cells = <1>;
        tail@fe { reg = <0xfe 4>; };
    };
    short-reg {
        bad { reg = <1>; };
    };
    consumer {
        nvmem-cells = <&mac &word &six &bits_cell>;
        nvmem-cell-names = "mac-address", "word", "six", "bits";
    };
    raw-consumer { nvmem = <&ktnv>; nvmem-names = "store"; };
    short-mac { nvmem-cells = <&word>; nvmem-cell-names = "mac-address"; };
    long-mac { nvmem-cells = <&seven>; nvmem-cell-names = "mac-address"; };
};
)";

// The write count lets a test tell a refused write from one that happened to store the same bytes.
struct ram {
    u8 mem[256];
    int writes = 0;
};

// The offset is not compared with the array size here or in ram_write, so range checks have to be
// made before the routines are called.
int ram_read(void *priv, unsigned int off, void *val, size_t bytes)
{
    memcpy(val, static_cast<ram *>(priv)->mem + off, bytes);
    return 0;
}
int ram_write(void *priv, unsigned int off, void *val, size_t bytes)
{
    auto *r = static_cast<ram *>(priv);
    memcpy(r->mem + off, val, bytes);
    r->writes++;
    return 0;
}

// One array backs the providers a test registers, so they see the same bytes. A test changes the
// array directly to set up what a read should return.
struct Nvmem : dm_fixture {
    std::unique_ptr<loaded_tree> t;
    std::vector<nvmem_provider *> providers;
    std::vector<device *> devs;
    ram r;

    void SetUp() override
    {
        dm_fixture::SetUp();
        ASSERT_EQ(nvmem_ready(), 0);
        t = std::make_unique<loaded_tree>(dtb_from_text("nvmem", tree));
        // Since 37 is odd, the 256 values are distinct modulo 256, and a read from a wrong offset
        // cannot match by chance. For example, byte 7 is 7 * 37 + 11 = 270, stored as 14.
        for (unsigned i = 0; i < sizeof(r.mem); i++)
            r.mem[i] = (u8)(i * 37 + 11);
    }
    void TearDown() override
    {
        // Providers go before the devices they were registered on, and the tree goes last because
        // the devices point at its nodes.
        for (nvmem_provider *p : providers)
            nvmem_unregister(p);
        for (device *d : devs)
            device_unregister(d);
        t.reset();
    }
    device *dev_at(const char *name, const char *path)
    {
        device *d = new_test_dev(name);
        // The node is set before device_add(), so the device is already tied to it when it becomes
        // visible. A null path makes a device without a node, whose lookups cannot use the tree.
        d->of_node = path ? of_find_node_by_path(path) : nullptr;
        EXPECT_EQ(device_add(d), 0);
        devs.push_back(d);
        return d;
    }
    nvmem_provider_config config(device *d, bool writable = true)
    {
        nvmem_provider_config c = {};
        c.dev = d;
        c.name = "ktest-nvmem";
        // Without a number the device name is exactly "ktest-nvmem", which the sysfs path and the
        // lookups by name in other tests rely on.
        c.id = NVMEM_DEVID_NONE;
        c.reg_read = ram_read;
        // Leaving out the write routine is what makes a provider read-only in these tests.
        c.reg_write = writable ? ram_write : nullptr;
        c.size = sizeof(r.mem);
        c.priv = &r;
        c.ignore_wp = true;
        return c;
    }
    nvmem_provider *reg(const nvmem_provider_config &c)
    {
        nvmem_provider *p = nvmem_register(&c);
        // A refused registration comes back as an error pointer and must stay off the list, or
        // TearDown would unregister it.
        if (!IS_ERR(p))
            providers.push_back(p);
        return p;
    }
    static umode_t mode_of(nvmem_provider *p)
    {
        std::string path = "devices/tbus-ktest-parent/" + std::string(nvmem_dev_name(p)) + "/nvmem";
        kernfs_node *kn = sysfs_test_lookup(path.c_str());
        // 0xffff has bits outside the 0777 mask, so a missing file can never compare equal to an
        // expected mode.
        return kn ? (umode_t)(kn->mode & 0777) : (umode_t)0xffff;
    }
};

TEST_F(Nvmem, content_file_mode_follows_the_routines_and_root_only)
{
    device *d = dev_at("tbus-ktest-parent", nullptr);
    nvmem_provider_config c = config(d, false);
    nvmem_provider *ro = reg(c);
    ASSERT_FALSE(IS_ERR(ro));
    EXPECT_TRUE(ro->read_only);
    EXPECT_EQ(mode_of(ro), 0444);
    // Several providers share one device in this test, so each needs a name of its own.
    c.name = "rootonly";
    c.root_only = true;
    nvmem_provider *root = reg(c);
    ASSERT_FALSE(IS_ERR(root));
    // The configuration still lacks a write routine, so root_only takes 0444 down to 0400.
    EXPECT_EQ(mode_of(root), 0400);
    nvmem_provider_config w = config(d);
    w.name = "rw";
    nvmem_provider *rw = reg(w);
    ASSERT_FALSE(IS_ERR(rw));
    EXPECT_EQ(mode_of(rw), 0644);
    // Automatic numbers, and the name a provider without one gets.
    w.name = "auto";
    w.id = NVMEM_DEVID_AUTO;
    nvmem_provider *a = reg(w);
    ASSERT_FALSE(IS_ERR(a));
    // The number is chosen at registration, so the expected name is built from the id the provider
    // reports.
    EXPECT_EQ(std::string(nvmem_dev_name(a)), "auto" + std::to_string(a->id));
    w.name = nullptr;
    w.id = 5;
    nvmem_provider *n = reg(w);
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_EQ(std::string(nvmem_dev_name(n)), "nvmem" + std::to_string(n->id));
    EXPECT_EQ(sysfs_read(("devices/tbus-ktest-parent/" + std::string(nvmem_dev_name(n)) + "/type").c_str()),
              "Unknown\n");

    nvmem_provider_config bad = config(nullptr);
    // Called directly rather than through reg(), as no provider is expected. Here the device is
    // missing; the second attempt has a device but neither a read nor a write routine.
    EXPECT_EQ(PTR_ERR(nvmem_register(&bad)), -EINVAL);
    bad = config(d);
    bad.reg_read = nullptr;
    bad.reg_write = nullptr;
    EXPECT_EQ(PTR_ERR(nvmem_register(&bad)), -EINVAL);
}

TEST_F(Nvmem, content_file_is_bounded_by_the_size)
{
    device *d = dev_at("tbus-ktest-parent", nullptr);
    nvmem_provider *p = reg(config(d));
    ASSERT_FALSE(IS_ERR(p));
    const std::string path = "devices/tbus-ktest-parent/ktest-nvmem/nvmem";
    std::string all = sysfs_read(path.c_str());
    ASSERT_EQ(all.size(), 256u);
    EXPECT_EQ((u8)all[7], r.mem[7]);
    sysfs_test_file tf;
    ASSERT_EQ(sysfs_test_open(sysfs_test_lookup(path.c_str()), fm_read | fm_write, &tf), 0);
    char buf[8];
    // Offset 256 is the first one past the end: reading there gives 0 bytes, as at the end of a
    // file, while writing there is an error.
    tf.f->f_offset = 256;
    EXPECT_EQ(sysfs_test_file_read(&tf, buf, sizeof(buf)), 0);
    tf.f->f_offset = 256;
    EXPECT_EQ(sysfs_test_file_write(&tf, "ab", 2), -EFBIG);
    tf.f->f_offset = 250;
    // Only 6 bytes remain from 250 to 255, so the write is cut short and 'f', the sixth character,
    // lands in the last byte.
    EXPECT_EQ(sysfs_test_file_write(&tf, "abcdefgh", 8), 6);
    EXPECT_EQ(r.mem[255], 'f');
    sysfs_test_close(&tf);
}

TEST_F(Nvmem, tree_cells_read_their_bit_runs_shifted_down)
{
    device *d = dev_at("tbus-ktest-parent", "/ktest-nvmem");
    nvmem_provider *p = reg(config(d));
    ASSERT_FALSE(IS_ERR(p)) << seam_log();
    of_node *cnp = of_find_node_by_path("/consumer");
    // The name is matched against nvmem-cell-names, and its position there picks the phandle in
    // nvmem-cells: "bits" is the fourth name and leads to bits_cell.
    nvmem_cell *cell = of_nvmem_cell_get(cnp, "bits");
    ASSERT_FALSE(IS_ERR(cell));
    EXPECT_EQ(cell->bytes, 2);
    EXPECT_EQ(std::string(cell->name), "bits");
    r.mem[0x10] = 0xb5; // 1011 0101
    // The bits above the run are set on purpose, so a missing mask would show up in the second
    // byte as 0x1f instead of 0x03.
    r.mem[0x11] = 0xff;
    size_t len = 0;
    auto *v = static_cast<u8 *>(nvmem_cell_read(cell, &len));
    ASSERT_FALSE(IS_ERR(v));
    EXPECT_EQ(len, 2u);
    // Ten bits from bit 3: 0x1f << 5 | 0xb5 >> 3.
    const u16 expect = (u16)(((0xffb5u >> 3) & 0x3ff));
    EXPECT_EQ(v[0], (u8)(expect & 0xff));
    EXPECT_EQ(v[1], (u8)(expect >> 8));
    EXPECT_EQ(v[1] & 0xfc, 0);
    // The buffer returned by the read belongs to the caller and is freed separately from the cell
    // reference.
    kfree(v);
    nvmem_cell_put(cell);

    // Fixed-size readers: the length must match exactly.
    device *consumer = dev_at("tbus-consumer", "/consumer");
    u32 w = 0;
    EXPECT_EQ(nvmem_cell_read_u32(consumer, "word", &w), 0);
    EXPECT_EQ(memcmp(&w, r.mem + 0x40, 4), 0);
    // Six bytes do not fit a u32 and are refused rather than cut to four.
    EXPECT_EQ(nvmem_cell_read_u32(consumer, "six", &w), -EINVAL);
    u16 h;
    // Ten bits take two bytes, so this cell passes as a u16.
    EXPECT_EQ(nvmem_cell_read_u16(consumer, "bits", &h), 0);
    const u8 hb[2] = {(u8)(expect & 0xff), (u8)(expect >> 8)};
    EXPECT_EQ(memcmp(&h, hb, 2), 0) << "the bytes as they are, in no byte order";
    u8 b;
    EXPECT_EQ(nvmem_cell_read_u8(consumer, "nothing", &b), -ENOENT);

    // The raw provider by its "nvmem" phandle.
    device *raw = dev_at("tbus-raw", "/raw-consumer");
    nvmem_provider *got = nvmem_device_get(raw, "store");
    ASSERT_FALSE(IS_ERR(got));
    EXPECT_EQ(got, p);
    u8 buf[4];
    EXPECT_EQ(nvmem_device_read(got, 0x40, 4, buf), 4);
    EXPECT_EQ(memcmp(buf, r.mem + 0x40, 4), 0);
    nvmem_device_put(got);
}

TEST_F(Nvmem, bit_cell_write_keeps_the_neighbouring_bits)
{
    device *d = dev_at("tbus-ktest-parent", "/ktest-nvmem");
    nvmem_provider *p = reg(config(d));
    ASSERT_FALSE(IS_ERR(p));
    // The cell is looked up by its own node, without a consumer in between.
    nvmem_cell *cell = nvmem_find_cell_by_node(p, of_find_node_by_path("/ktest-nvmem/nibble@50"));
    ASSERT_NE(cell, nullptr);
    r.mem[0x50] = 0x5a;
    r.mem[0x51] = 0xc3;
    const u8 v = 0xe7;
    // The cell starts at bit 4 and is 8 bits long, so 0xe7 becomes 0xe70 across two bytes. 0x5a
    // turns into 0x7a and 0xc3 into 0xce. The result is 1, the length of the value, although two
    // stored bytes change.
    EXPECT_EQ(nvmem_cell_write(cell, &v, 1), 1);
    EXPECT_EQ(r.mem[0x50], (u8)(0x70 | 0x0a)) << "the low 4 bits stay";
    EXPECT_EQ(r.mem[0x51], (u8)(0xc0 | 0x0e)) << "the upper 4 bits stay";
    // A value longer than the cell is refused, nothing written.
    const u8 three[3] = {1, 2, 3};
    const int writes = r.writes;
    EXPECT_EQ(nvmem_cell_write(cell, three, 3), -EINVAL);
    EXPECT_EQ(r.writes, writes);
    // Whole-byte cells take exactly their length.
    nvmem_cell *word = nvmem_find_cell_by_node(p, of_find_node_by_path("/ktest-nvmem/word@40"));
    EXPECT_EQ(nvmem_cell_write(word, three, 3), -EINVAL);
    const u8 four[4] = {9, 8, 7, 6};
    EXPECT_EQ(nvmem_cell_write(word, four, 4), 4);
    EXPECT_EQ(memcmp(r.mem + 0x40, four, 4), 0);
}

TEST_F(Nvmem, read_only_providers_refuse_cell_writes)
{
    device *d = dev_at("tbus-ktest-parent", "/ktest-nvmem");
    nvmem_provider *p = reg(config(d, false));
    ASSERT_FALSE(IS_ERR(p));
    nvmem_cell *word = nvmem_find_cell_by_node(p, of_find_node_by_path("/ktest-nvmem/word@40"));
    const u8 four[4] = {};
    EXPECT_EQ(nvmem_cell_write(word, four, 4), -EINVAL);
    // Raw access is refused like the cell write above. The cast is there because the buffer
    // parameter is not const.
    EXPECT_EQ(nvmem_device_write(p, 0, 4, const_cast<u8 *>(four)), -EINVAL);
}

TEST_F(Nvmem, cells_out_of_stride_or_range_refuse_the_provider)
{
    nvmem_provider_config c = config(dev_at("tbus-unaligned", "/unaligned"));
    // The cell lies at offset 3, which is not a multiple of 4. One bad cell is enough to refuse
    // the whole provider.
    c.stride = 4;
    EXPECT_EQ(PTR_ERR(reg(c)), -EINVAL);
    EXPECT_TRUE(log_has("cell odd unaligned to nvmem stride 4")) << seam_log();
    c = config(dev_at("tbus-outside", "/outside"));
    // The cell starts at 0xfe and is 4 bytes long, so it would end at 0x102, past the size of
    // 0x100.
    EXPECT_EQ(PTR_ERR(reg(c)), -EINVAL);
    EXPECT_TRUE(log_has("cell tail out of nvmem range"));
    // The reg property here holds a single number, whereas a cell needs both an offset and a
    // length.
    c = config(dev_at("tbus-short", "/short-reg"));
    EXPECT_EQ(PTR_ERR(reg(c)), -EINVAL);
    EXPECT_TRUE(log_has("nvmem: invalid reg on /short-reg/bad"));
    // Described cells obey the same rules.
    nvmem_provider *p = reg(config(dev_at("tbus-ktest-parent", nullptr)));
    ASSERT_FALSE(IS_ERR(p));
    // Two bytes from 0xff would end at 0x101, one past the store. Moving the same description to
    // 0x10 makes it readable.
    nvmem_cell_desc desc = {"x", 0xff, 2, 0, 0, nullptr};
    u8 buf[8];
    EXPECT_EQ(nvmem_device_cell_read(p, &desc, buf), -EINVAL);
    desc.offset = 0x10;
    EXPECT_EQ(nvmem_device_cell_read(p, &desc, buf), 2);
    // Three bits from bit 9 end at bit 11, inside the two bytes described, yet the request is
    // refused.
    desc.bit_offset = 9;
    desc.nbits = 3;
    EXPECT_EQ(nvmem_device_cell_read(p, &desc, buf), -EINVAL);
}

TEST_F(Nvmem, lookups_before_the_provider_registers_defer)
{
    device *consumer = dev_at("tbus-consumer", "/consumer");
    // The tree names a cell whose provider has not registered yet, so the consumer is told to try
    // again later instead of getting a final failure.
    EXPECT_EQ(PTR_ERR(nvmem_cell_get(consumer, "mac-address")), -EPROBE_DEFER);
    device *raw = dev_at("tbus-raw", "/raw-consumer");
    EXPECT_EQ(PTR_ERR(nvmem_device_get(raw, "store")), -EPROBE_DEFER);
    device *plain = dev_at("tbus-plain", nullptr);
    EXPECT_EQ(PTR_ERR(nvmem_device_get(plain, "ktest-nvmem")), -EPROBE_DEFER);
    // Without a node or a lookup entry nothing says that this cell will ever exist, so the answer
    // is final. A null name without a node is an invalid request.
    EXPECT_EQ(PTR_ERR(nvmem_cell_get(plain, "mac-address")), -ENOENT);
    EXPECT_EQ(PTR_ERR(nvmem_cell_get(plain, nullptr)), -EINVAL);

    // A board's lookup entry names a configured cell.
    nvmem_cell_desc cells[1] = {{"serial", 0x60, 4, 0, 0, nullptr}};
    nvmem_provider_config c = config(dev_at("tbus-ktest-parent", nullptr));
    c.cells = cells;
    c.ncells = 1;
    nvmem_provider *p = reg(c);
    ASSERT_FALSE(IS_ERR(p));
    // The entry joins provider "ktest-nvmem" and its cell "serial" to the name "sn" as asked for
    // by the device "tbus-plain".
    nvmem_cell_lookup_rec lookup[1] = {{"ktest-nvmem", "serial", "tbus-plain", "sn", {}}};
    nvmem_add_cell_lookups(lookup, 1);
    nvmem_cell *cell = nvmem_cell_get(plain, "sn");
    // The entries live in this stack frame, so they are removed before the assertion, which could
    // return early and leave them registered.
    nvmem_del_cell_lookups(lookup, 1);
    ASSERT_FALSE(IS_ERR(cell));
    EXPECT_EQ(cell->offset, 0x60);
    nvmem_cell_put(cell);
    // The device name finds the provider.
    nvmem_provider *byname = nvmem_device_get(plain, "ktest-nvmem");
    ASSERT_FALSE(IS_ERR(byname));
    nvmem_device_put(byname);
}

TEST_F(Nvmem, consumer_node_takes_its_mac_address_from_the_cell)
{
    device *d = dev_at("tbus-ktest-parent", "/ktest-nvmem");
    nvmem_provider *p = reg(config(d));
    ASSERT_FALSE(IS_ERR(p));
    const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(r.mem + 0x20, mac, 6);
    u8 got[6] = {};
    of_node *np = of_find_node_by_path("/consumer");
    EXPECT_EQ(of_get_mac_address(np, got), 0);
    EXPECT_EQ(memcmp(got, mac, 6), 0);
    // The address is written back to the node: that property is the test's
    // to free.
    for (of_property **pp = &np->properties; *pp; pp = &(*pp)->next) {
        // pp points at the link that leads to the property, so unlinking works the same way for
        // the first property and for a later one.
        if (!strcmp((*pp)->name, "mac-address")) {
            of_property *prop = *pp;
            *pp = prop->next;
            // The value is an allocation of its own and has to be freed while the property still
            // holds its pointer.
            kfree(prop->value);
            kfree(prop);
            break;
        }
    }
}

TEST_F(Nvmem, device_mac_address_cell_must_hold_one_station_address)
{
    nvmem_provider *p = reg(config(dev_at("tbus-ktest-parent", "/ktest-nvmem")));
    ASSERT_FALSE(IS_ERR(p));
    const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const u8 seven[7] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // The short and long cells are filled from the same valid address, so their refusal comes from
    // the length of 4 or 7 bytes and not from the content.
    memcpy(r.mem + 0x40, mac, 4);
    memcpy(r.mem + 0x70, seven, 7);
    device *ok = dev_at("tbus-mac", "/consumer");
    device *short_cell = dev_at("tbus-short", "/short-mac");
    device *long_cell = dev_at("tbus-long", "/long-mac");
    device *none = dev_at("tbus-none", "/raw-consumer");

    // A failed call must leave the caller's buffer alone, and this pattern differs from the
    // addresses used in the rows, so a partial copy shows.
    const u8 untouched[6] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    // The lowest bit of the first byte marks a group address: it is set in 0x01 and clear in the
    // 0x02 of the valid one.
    const u8 multicast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const u8 zero[6] = {};
    u8 got[6];
    struct {
        const char *name;
        device *dev;
        // Bytes to place in the six-byte cell at 0x20 before the call, or null for a device that
        // does not read that cell.
        const u8 *cell;
        int want;
    } cases[] = {
        {"valid", ok, mac, 0},
        {"multicast", ok, multicast, -EINVAL},
        {"all zero", ok, zero, -EINVAL},
        {"four bytes", short_cell, nullptr, -EINVAL},
        {"seven bytes", long_cell, nullptr, -EINVAL},
        {"no cell", none, nullptr, -ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cell)
            memcpy(r.mem + 0x20, c.cell, 6);
        memcpy(got, untouched, 6);
        EXPECT_EQ(nvmem_get_mac_address(c.dev, got), c.want);
        // Rows that expect an error compare with the pattern, so a null cell pointer is never read
        // here.
        EXPECT_EQ(memcmp(got, c.want ? untouched : c.cell, 6), 0);
    }
}

} // namespace
