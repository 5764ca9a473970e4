// The I2C core over a scripted adapter: numbering, clients from the tree and
// from user space, limits, retries, suspension, recovery and the SMBus
// emulation with packet error checking.
#include "of/of_test_util.h"
#include "base/device_fixture_bus.h"
#include "i2c/i2c_test_util.h"
#include <deque>
#include <morvu/i2c.h>
#include <morvu/slab.h>
#include <morvu/bitops.h>

using namespace oftest;

namespace {

// The core is not up yet: drivers are refused. Runs before any case
// below starts the core.
TEST(I2cBeforeStart, driver_registration_is_refused_until_the_bus_exists)
{
    // The driver can live on the stack because registration is refused, so the bus keeps no
    // reference to it.
    i2c_client_driver drv{};
    drv.base_driver.name = "early";
    EXPECT_EQ(i2c_add_driver(&drv), -EAGAIN);
}

// Holds a copy of one message, since the caller's buffers may be gone by the time a case inspects
// the log.
struct recorded_msg {
    u16 address;
    u16 flags;
    std::vector<u8> data; // written bytes, or the bytes a read delivered
};

// An adapter whose transfer records each message and answers reads from a
// queue of bytes.
struct fake_adapter {
    // Must stay the first member: of() turns the adapter pointer the core passes back into the
    // whole object with a plain cast, and the constructor asserts the zero offset.
    i2c_adapter adap{};
    i2c_algorithm algo{};
    std::vector<recorded_msg> log;
    // Consumed across messages and across calls, so bytes left over from one transaction would
    // answer the next. Once it is empty, reads deliver 0xff, as an idle bus would.
    std::deque<u8> replies;
    int force = 0; // a result for every call instead of a transfer
    int calls = 0;
    // Cases narrow this after registration to steer the core towards its fallbacks, since
    // functionality() reads it afresh on each call.
    u32 funcs = I2C_FUNC_I2C | 0x0fff0000 | I2C_FUNC_SMBUS_PEC;

    static fake_adapter *of(i2c_adapter *a) { return reinterpret_cast<fake_adapter *>(a); }

    // Follows the contract of an adapter's transfer: the number of messages on success, or a
    // negative error. A forced result is still counted in calls, but it leaves the log and the
    // replies untouched.
    static int transfer(i2c_adapter *a, i2c_message *msgs, int num)
    {
        fake_adapter *f = of(a);
        f->calls++;
        if (f->force)
            return f->force;
        for (int i = 0; i < num; i++) {
            i2c_message *m = &msgs[i];
            recorded_msg r{m->address, m->flags, {}};
            if (m->flags & I2C_M_RD) {
                int len = m->length;
                for (int j = 0; j < len; j++) {
                    u8 b = f->replies.empty() ? 0xff : f->replies.front();
                    if (!f->replies.empty())
                        f->replies.pop_front();
                    m->buffer[j] = b;
                    r.data.push_back(b);
                    // A block read's first byte extends the message, as a
                    // controller does; an impossible count stops there.
                    if (j == 0 && (m->flags & I2C_M_RECV_LEN)) {
                        if (b > I2C_SMBUS_BLOCK_MAX)
                            break;
                        // With a starting length of 1 and a count byte of 3, len becomes 4, so the
                        // loop reads three more bytes and the caller sees the new length. A count
                        // of 40 leaves the length as it was.
                        len += b;
                        m->length = (u16)len;
                    }
                }
            } else {
                r.data.assign(m->buffer, m->buffer + m->length);
            }
            f->log.push_back(r);
        }
        return num;
    }
    static u32 functionality(i2c_adapter *a) { return of(a)->funcs; }

    // The adapter points at the algo member of the same object, so a registered fake_adapter must
    // neither move nor go out of scope before it is deleted. A bus number of -1 lets the core
    // choose.
    fake_adapter(const char *name, int nr = -1, of_node *np = nullptr)
    {
        static_assert(offsetof(fake_adapter, adap) == 0);
        algo.transfer = transfer;
        algo.supported_functions = functionality;
        adap.algorithm = &algo;
        adap.bus_number = nr;
        adap.dev.of_node = np;
        strlcpy(adap.name, name, sizeof(adap.name));
    }
};

// The top bits of "reg" select the kind of client: 0x80000050 is ten-bit address 0x50, and
// 0x40000010 is the bus's own target address 0x10. The alias reserves number 3 for this bus.
const char *tree_text = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    aliases { i2c3 = &bus3; };
    bus3: i2c-three {
        #address-cells = <1>;
        #size-cells = <0>;
        eeprom@50 { compatible = "atmel,24c02"; reg = <0x50>; };
        ten@50 { compatible = "vendor,tenbit"; reg = <0x80000050>; };
        own@10 { compatible = "vendor,target"; reg = <0x40000010>; };
        noreg { compatible = "vendor,noreg"; };
        after@51 { compatible = "vendor,after"; reg = <0x51>; };
    };
};
)";

struct I2cCore : dm_fixture {
    std::unique_ptr<loaded_tree> tree;
    void SetUp() override
    {
        dm_fixture::SetUp();
        // The tree goes in before the core starts, because the start takes the aliases into
        // account when it picks the first dynamic number.
        tree = std::make_unique<loaded_tree>(dtb_from_text("i2ccore", tree_text));
        i2c_start_once();
        // Another suite's tree may have been in place when the core came
        // up: keep the dynamic numbers above this tree's aliases, as the
        // start would have.
        const int highest = of_alias_get_highest_id("i2c");
        // With the alias i2c3 the highest id is 3, so dynamic numbering starts at 4 or above.
        if (highest >= __i2c_first_dynamic_bus_num)
            __i2c_first_dynamic_bus_num = highest + 1;
    }
};

TEST_F(I2cCore, aliased_numbers_come_first_and_tree_clients_are_created_once)
{
    fake_adapter a("aliased", -1, of_find_node_by_path("/i2c-three"));
    fake_adapter b("dynamic");
    // Asks for 4, which the dynamic adapter has taken by then. Its registration fails, so it is
    // left out of the deletions at the end.
    fake_adapter c("taken", 4);
    ASSERT_EQ(i2c_add_adapter(&a.adap), 0);
    EXPECT_EQ(a.adap.bus_number, 3);
    ASSERT_EQ(i2c_add_adapter(&b.adap), 0);
    EXPECT_EQ(b.adap.bus_number, 4);
    EXPECT_EQ(i2c_add_numbered_adapter(&c.adap), -EBUSY);

    // Ten-bit and target clients do not collide with the 7-bit one at the
    // same number; the node without "reg" is reported and skipped.
    std::vector<std::string> want = {"3-0050", "3-a050", "3-1010", "3-0051"};
    // The names encode the kind of address: a ten-bit client adds 0xa000, giving a050 for 0x50,
    // and a target client adds 0x1000, giving 1010 for 0x10. The order is that of the tree, and
    // "after" shows that the walk goes on past the bad node.
    EXPECT_EQ(i2c_test_clients(&a.adap), want);
    EXPECT_NE(strstr(seam_log(), "of_i2c: invalid reg on"), nullptr);
    // The lookup returns the device with a reference held, so each one found here is paired with a
    // put_device() before the adapter is deleted.
    device *ten = bus_find_device_by_name(&i2c_bus_type, nullptr, "3-a050");
    ASSERT_NE(ten, nullptr);
    EXPECT_EQ(to_i2c_client(ten)->flags & I2C_CLIENT_TEN, I2C_CLIENT_TEN);
    EXPECT_EQ(to_i2c_client(ten)->address, 0x50);
    // The client name is the compatible string without its vendor prefix.
    EXPECT_STREQ(to_i2c_client(ten)->name, "tenbit");
    put_device(ten);
    device *own = bus_find_device_by_name(&i2c_bus_type, nullptr, "3-1010");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(to_i2c_client(own)->flags & I2C_CLIENT_TARGET, I2C_CLIENT_TARGET);
    put_device(own);

    // A second walk over the same nodes must add nothing, as the ones that already have clients
    // are skipped.
    of_i2c_register_devices(&a.adap);
    EXPECT_EQ(i2c_test_clients(&a.adap), want);

    EXPECT_EQ(i2c_get_adapter(3), &a.adap);
    // The reference taken by the lookup is returned before deletion, since the adapter is a local
    // object and must have no users left when the case ends.
    i2c_put_adapter(&a.adap);
    i2c_del_adapter(&b.adap);
    i2c_del_adapter(&a.adap);
    EXPECT_EQ(i2c_get_adapter(3), nullptr);
}

TEST_F(I2cCore, user_space_clients_are_made_and_removed_by_encoded_address)
{
    fake_adapter a("user");
    ASSERT_EQ(i2c_add_adapter(&a.adap), 0);
    // The number depends on which adapters are registered at the time, so the expected names are
    // built from it.
    std::string base = std::to_string(a.adap.bus_number) + "-";

    // The rows run in order against one adapter, and accepted clients stay. That is why the third
    // row, repeating 0x50, finds the address busy, while 0xa050 in the second is a separate
    // ten-bit client. The two long names have 19 and 20 characters: the first just fits with its
    // terminator, the second does not. 0xa3ff is the highest ten-bit address, 0x3ff, and 0xa400 is
    // one past it.
    struct {
        const char *text;
        int result; // 0: the byte count
        const char *log;
    } cases[] = {
        {"24c02 0x50", 0, "new_device: Instantiated device 24c02 at 0x50"},
        {"24c02 0xa050\n", 0, "Instantiated device 24c02 at 0x50"},
        {"24c02 0x50", -EBUSY, nullptr},
        {"24c02", -EINVAL, "new_device: Missing parameters"},
        {"24c02 0x52 x", -EINVAL, "new_device: Extra parameters"},
        {"24c02 zz", -EINVAL, "new_device: Can't parse I2C address"},
        {"abcdefghijklmnopqrs 0x53", 0, nullptr},
        {"abcdefghijklmnopqrst 0x54", -EINVAL, "new_device: Invalid device name"},
        {"24c02 0x80", -EINVAL, "Invalid 7-bit I2C address 0x80"},
        {"24c02 0x00", -EINVAL, "Invalid 7-bit I2C address 0x00"},
        {"24c02 0xa3ff", 0, nullptr},
        {"24c02 0xa400", -EINVAL, "Invalid 10-bit I2C address 0x400"},
    };
    for (auto &c : cases) {
        seam_log_clear();
        ssize_t n = i2c_test_store(&a.adap.dev, "new_device", c.text);
        // A successful store reports the whole text as consumed, including a trailing newline.
        EXPECT_EQ(n, c.result ? c.result : (ssize_t)strlen(c.text)) << c.text;
        if (c.log) {
            EXPECT_NE(strstr(seam_log(), c.log), nullptr) << c.text << ": " << seam_log();
        }
    }
    std::vector<std::string> want = {base + "0050", base + "a050", base + "0053", base + "a3ff"};
    EXPECT_EQ(i2c_test_clients(&a.adap), want);

    seam_log_clear();
    EXPECT_EQ(i2c_test_store(&a.adap.dev, "delete_device", "0x51"), -ENOENT);
    EXPECT_NE(strstr(seam_log(), "delete_device: Can't find device in list"), nullptr);
    // Removes the 7-bit client and leaves the ten-bit one at the same number, because the match is
    // on the encoded address.
    EXPECT_EQ(i2c_test_store(&a.adap.dev, "delete_device", "0x50\n"), 5);
    // By now 0x50 is gone, so -EINVAL instead of -ENOENT shows that the extra text is rejected
    // before the client is looked up.
    EXPECT_EQ(i2c_test_store(&a.adap.dev, "delete_device", "0x50 1"), -EINVAL);
    want = {base + "a050", base + "0053", base + "a3ff"};
    EXPECT_EQ(i2c_test_clients(&a.adap), want);
    // The rest go with the adapter.
    i2c_del_adapter(&a.adap);
}

// The adapter holds the client, which goes away with i2c_del_adapter(), so callers do not
// unregister it and must not use it after that.
i2c_client *test_client(fake_adapter &a, u16 addr, u16 flags = 0)
{
    i2c_client_spec spec{};
    strlcpy(spec.type, "chip", sizeof(spec.type));
    spec.address = addr;
    spec.flags = flags;
    i2c_client *c = i2c_new_client_device(&a.adap, &spec);
    EXPECT_FALSE(IS_ERR(c));
    return c;
}

TEST_F(I2cCore, limits_retries_and_suspension_gate_transfers)
{
    fake_adapter a("gated");
    // The last two values bound the write and the read of a combined pair. The ok messages, 2
    // bytes out and 4 bytes in, sit exactly on them, while too_long writes 3 bytes.
    static const i2c_adapter_limits lim = {0x0f, 0, 0, 0, 2, 4};
    a.adap.limits = &lim;
    a.adap.retries = 2;
    // Long enough that the retry loop below ends by its count and not by running out of time.
    a.adap.timeout = 1000;
    ASSERT_EQ(i2c_add_adapter(&a.adap), 0);

    u8 w[2] = {1, 2}, r[4];
    i2c_message ok[2] = {{0x50, 0, 2, w}, {0x50, I2C_M_RD, 4, r}};
    EXPECT_EQ(i2c_transfer(&a.adap, ok, 2), 2);
    i2c_message read_first[2] = {{0x50, I2C_M_RD, 2, r}, {0x50, I2C_M_RD, 4, r}};
    seam_log_clear();
    EXPECT_EQ(i2c_transfer(&a.adap, read_first, 2), -EOPNOTSUPP);
    EXPECT_NE(strstr(seam_log(), "adapter quirk: 1st comb msg must be write (addr 0x0050, size 2, read)"),
              nullptr);
    i2c_message three[3] = {{0x50, 0, 1, w}, {0x50, 0, 1, w}, {0x50, 0, 1, w}};
    EXPECT_EQ(i2c_transfer(&a.adap, three, 3), -EOPNOTSUPP);
    EXPECT_NE(strstr(seam_log(), "too many messages"), nullptr);
    i2c_message too_long[2] = {{0x50, 0, 3, w}, {0x50, I2C_M_RD, 4, r}};
    EXPECT_EQ(i2c_transfer(&a.adap, too_long, 2), -EOPNOTSUPP);
    EXPECT_EQ(i2c_transfer(&a.adap, nullptr, 1), -EINVAL);

    // Arbitration lost every time: the first attempt and two retries.
    a.force = -EAGAIN;
    a.calls = 0;
    EXPECT_EQ(i2c_transfer(&a.adap, ok, 2), -EAGAIN);
    EXPECT_EQ(a.calls, 3);
    a.force = 0;

    // Set directly on the adapter to stand for a suspended controller. Both the plain and the
    // SMBus path must refuse, but the warning is given once, so the search that starts past the
    // first match has to find nothing.
    set_bit(I2C_ALF_IS_SUSPENDED, &a.adap.lock_state_bits);
    seam_log_clear();
    EXPECT_EQ(i2c_transfer(&a.adap, ok, 2), -ESHUTDOWN);
    EXPECT_EQ(i2c_smbus_xfer(&a.adap, 0x50, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr),
              -ESHUTDOWN);
    const char *first = strstr(seam_log(), "Transfer while suspended");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(strstr(first + 1, "Transfer while suspended"), nullptr);
    // Lifts the suspended state again before the adapter is deleted.
    a.adap.lock_state_bits = 0;
    i2c_del_adapter(&a.adap);
}

// A stuck bus: SCL and SDA levels scripted per pulse.
struct stuck_bus {
    int pulses = 0;      // completed low-high pulses
    int sda_after = 0;   // SDA reads high from this pulse on (0: never)
    bool scl_stuck = false;
    int scl = 1;
};
// The recovery callbacks receive just the adapter and cannot capture, so they reach the current
// script through this pointer. It must be set before each recovery.
stuck_bus *the_bus;

TEST_F(I2cCore, generic_recovery_pulses_until_sda_is_released)
{
    static i2c_recovery_ops ops;
    ops = {};
    ops.recover = i2c_generic_scl_recovery;
    ops.get_scl = [](i2c_adapter *) { return the_bus->scl_stuck ? 0 : the_bus->scl; };
    ops.set_scl = [](i2c_adapter *, int v) {
        // Counts a pulse when the clock goes from low to high. Driving an already high clock high
        // again, as at the start of a recovery, adds nothing.
        if (v && !the_bus->scl)
            the_bus->pulses++;
        the_bus->scl = v;
    };
    ops.get_sda = [](i2c_adapter *) {
        return the_bus->sda_after && the_bus->pulses >= the_bus->sda_after ? 1 : 0;
    };
    fake_adapter a("stuck");
    a.adap.recovery = &ops;
    ASSERT_EQ(i2c_add_adapter(&a.adap), 0);
    ASSERT_EQ(a.adap.recovery, &ops);

    stuck_bus released;
    // SDA reads low until three pulses are complete, so recovery should stop at the third and
    // report success.
    released.sda_after = 3;
    the_bus = &released;
    EXPECT_EQ(i2c_recover_bus(&a.adap), 0);
    EXPECT_EQ(released.pulses, 3);

    stuck_bus never;
    the_bus = &never;
    EXPECT_EQ(i2c_recover_bus(&a.adap), -EBUSY);
    // Nine clocks let a target finish a byte and its acknowledge bit. If SDA is still low after
    // that, the bus is given up as busy.
    EXPECT_EQ(never.pulses, 9);

    stuck_bus low;
    // With the clock itself held low no pulse can reach the target, so recovery has to stop before
    // it tries one.
    low.scl_stuck = true;
    the_bus = &low;
    seam_log_clear();
    EXPECT_EQ(i2c_recover_bus(&a.adap), -EBUSY);
    EXPECT_EQ(low.pulses, 0);
    EXPECT_NE(strstr(seam_log(), "SCL is stuck low, exit recovery"), nullptr);
    i2c_del_adapter(&a.adap);

    // A generic recovery without a way to drive SCL is refused at set-up.
    static i2c_recovery_ops bad;
    bad = {};
    bad.recover = i2c_generic_scl_recovery;
    fake_adapter b("no-scl");
    b.adap.recovery = &bad;
    seam_log_clear();
    // Adding still succeeds. The core clears the recovery pointer instead, so a later recovery
    // request reports that it is not supported.
    ASSERT_EQ(i2c_add_adapter(&b.adap), 0);
    EXPECT_EQ(b.adap.recovery, nullptr);
    EXPECT_NE(strstr(seam_log(), "Not using recovery: no {get|set}_scl() found"), nullptr);
    EXPECT_EQ(i2c_recover_bus(&b.adap), -EOPNOTSUPP);
    i2c_del_adapter(&b.adap);
}

TEST_F(I2cCore, smbus_emulation_builds_the_messages_of_each_transaction)
{
    fake_adapter a("smbus");
    ASSERT_EQ(i2c_add_adapter(&a.adap), 0);
    i2c_client *c = test_client(a, 0x2a);

    // SMBus words travel low byte first, so 0x34 followed by 0x12 reads as 0x1234.
    a.replies = {0x34, 0x12};
    EXPECT_EQ(i2c_smbus_read_word_data(c, 0x07), 0x1234);
    ASSERT_EQ(a.log.size(), 2u);
    EXPECT_EQ(a.log[0].data, std::vector<u8>({0x07}));
    EXPECT_EQ(a.log[1].flags & I2C_M_RD, I2C_M_RD);

    a.log.clear();
    smbus_payload big;
    // One above the 32-byte block limit. A direct transfer is refused before anything reaches the
    // adapter, hence the empty log, whereas the helper used next shortens 40 bytes to 32.
    big.block[0] = 33;
    seam_log_clear();
    EXPECT_EQ(i2c_smbus_xfer(&a.adap, 0x2a, 0, I2C_SMBUS_WRITE, 1, I2C_SMBUS_BLOCK_DATA, &big),
              -EINVAL);
    EXPECT_NE(strstr(seam_log(), "Invalid block write size 33"), nullptr);
    EXPECT_TRUE(a.log.empty());

    u8 forty[40];
    for (int i = 0; i < 40; i++)
        forty[i] = (u8)i;
    EXPECT_EQ(i2c_smbus_write_block_data(c, 0x09, 40, forty), 0);
    ASSERT_EQ(a.log.size(), 1u);
    ASSERT_EQ(a.log[0].data.size(), 34u); // command, count, 32 bytes
    EXPECT_EQ(a.log[0].data[0], 0x09);
    EXPECT_EQ(a.log[0].data[1], 32);
    // Index 33 is the last byte sent, after the command and the count, and holds forty[31].
    EXPECT_EQ(a.log[0].data[33], 31);

    a.log.clear();
    // A count of 40 cannot be a valid block, so the fake stops after that byte and the core
    // reports a protocol error. The queue is empty again for the next read.
    a.replies = {40};
    u8 got[34];
    EXPECT_EQ(i2c_smbus_read_block_data(c, 0x01, got), -EPROTO);
    a.replies = {3, 0xa, 0xb, 0xc};
    EXPECT_EQ(i2c_smbus_read_block_data(c, 0x01, got), 3);
    EXPECT_EQ(got[2], 0xc);

    // Five bytes from an adapter with word and byte reads only.
    a.funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_READ_WORD_DATA;
    a.log.clear();
    a.replies = {1, 2, 3, 4, 5};
    u8 five[5];
    // Splits into two word reads and one byte read, at 0xfe, 0x00 and 0x02. Even log entries are
    // the command writes and odd ones the data reads.
    EXPECT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(c, 0xfe, 5, five), 5);
    ASSERT_EQ(a.log.size(), 6u); // three transactions of two messages
    EXPECT_EQ(a.log[1].data.size(), 2u);
    EXPECT_EQ(a.log[3].data.size(), 2u);
    EXPECT_EQ(a.log[5].data.size(), 1u);
    EXPECT_EQ(a.log[2].data[0], 0x00); // the command wraps at 8 bits
    EXPECT_EQ(a.log[4].data[0], 0x02);
    EXPECT_EQ(five[4], 5);
    // Without any SMBus read function advertised there is nothing to build the block from, even
    // though plain transfers would work.
    a.funcs = I2C_FUNC_I2C;
    EXPECT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(c, 0, 5, five), -EOPNOTSUPP);

    EXPECT_EQ(i2c_smbus_xfer(&a.adap, 0x2a, 0, I2C_SMBUS_READ, 0, 6, &big), -EOPNOTSUPP);
    i2c_del_adapter(&a.adap);
}

TEST_F(I2cCore, packet_error_checking_covers_address_command_and_data)
{
    fake_adapter a("pec");
    ASSERT_EQ(i2c_add_adapter(&a.adap), 0);
    // The client flag is what turns on packet error checking for the helpers called with this
    // client.
    i2c_client *c = test_client(a, 0x2a, I2C_CLIENT_PEC);

    EXPECT_EQ(i2c_smbus_write_byte_data(c, 0x10, 0x5a), 0);
    ASSERT_EQ(a.log.size(), 1u);
    ASSERT_EQ(a.log[0].data.size(), 3u);
    // The address byte, 0x54 here, is covered by the checksum although it is not part of the
    // message data. The logged message holds the command, the value and then the checksum.
    const u8 covered[] = {0x2a << 1, 0x10, 0x5a};
    EXPECT_EQ(a.log[0].data[2], i2c_smbus_pec(0, covered, 3));
    // This is the standard check value of the CRC-8 with polynomial 0x07, so it ties the helper to
    // the SMBus definition independently of the emulation.
    EXPECT_EQ(i2c_smbus_pec(0, reinterpret_cast<const u8 *>("123456789"), 9), 0xf4);

    // A read's PEC continues over the write, the read address and the data.
    const u8 wr[] = {0x2a << 1, 0x10};
    u8 partial = i2c_smbus_pec(0, wr, 2);
    const u8 rd[] = {(0x2a << 1) | 1, 0x77};
    // Passing the earlier result as the seed continues one checksum over both messages. The read
    // address byte is 0x55, the write address with the read bit set.
    u8 pec = i2c_smbus_pec(partial, rd, 2);
    a.log.clear();
    a.replies = {0x77, pec};
    EXPECT_EQ(i2c_smbus_read_byte_data(c, 0x10), 0x77);
    // A single flipped bit in the checksum must fail the read, even though the data byte itself is
    // unchanged.
    a.replies = {0x77, (u8)(pec ^ 1)};
    EXPECT_EQ(i2c_smbus_read_byte_data(c, 0x10), -EBADMSG);
    i2c_del_adapter(&a.adap);
}

} // namespace
