// A test controller for the SPI core: its private area logs what the core
// asks of it, and submitted messages complete at once with their transfers
// recorded. The fixture loads a small tree with aliased and plain
// controller nodes.
#pragma once
#include "of/of_test_util.h"
#include "base/device_fixture_bus.h"
#include <memory>
#include <string>
#include <vector>
#include <morvu/spi.h>
#include <morvu/platform_device.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>

// Runs the SPI core against a controller that needs no hardware. make() gives each controller a
// fake_priv whose pointers lead to vectors in the fixture, and the fake callbacks append to them
// when the core calls in. SetUp loads the tree, then starts the core, then registers the platform
// device that make() uses as parent. add() registers a controller and notes it in live, so that
// TearDown can unregister what is left before the parent and the tree go.
int spi_core_init();


inline void spi_start_once()
{
    static bool started;
    if (!started) {
        started = true;
        ASSERT_EQ(spi_core_init(), 0);
    }
}

// Private area of the test controller: what the core asked of it.
struct fake_priv {
    // Borrowed from the fixture: controllers made in one test share the same log.
    std::vector<std::string> *log;
    // What fake_setup returns. It is 0 after make(); a test stores an errno here to make set-up
    // fail.
    int setup_result;
    int answer; // the outcome of every message
    // Output bytes and buffer of every transfer; owned by the fixture.
    std::vector<std::vector<u8>> *sent;
    std::vector<const u8 *> *out_bufs;
};

inline fake_priv *fake_of(spi_controller *c) { return static_cast<fake_priv *>(spi_controller_get_devdata(c)); }

inline void fake_log(spi_device *spi, const std::string &s)
{
    auto *p = static_cast<fake_priv *>(spi_controller_get_devdata(spi->ctlr));
    p->log->push_back(s);
}

// Runs the message at once: output bytes recorded, input filled with its
// offset in the frame.
inline int fake_submit(spi_device *spi, spi_transaction *msg)
{
    fake_priv *p = fake_of(spi->ctlr);
    fake_log(spi, "submit");
    spi_transfer *x;
    // Counts across the whole message: after a 4-byte command, the next input transfer is filled
    // with 4, 5, 6 and so on, wrapping at 256.
    u32 at = 0;
    list_for_each_entry(x, &msg->xfers, link) {
        // A null buffer is recorded too, so out_bufs has one entry per transfer while sent skips
        // those without output; their indexes can differ.
        p->out_bufs->push_back(x->out_buf);
        if (x->out_buf)
            p->sent->emplace_back(x->out_buf, x->out_buf + x->length);
        for (u32 i = 0; x->in_buf && i < x->length; i++)
            x->in_buf[i] = (u8)(at + i);
        at += x->length;
    }
    // Length and outcome must be in place before on_complete runs, because the callback tells the
    // submitter to look at them.
    msg->done_len = at;
    msg->outcome = p->answer;
    if (msg->on_complete)
        msg->on_complete(msg->cookie);
    // The message was accepted; a failure set in answer travels in outcome instead.
    return 0;
}
inline int fake_setup(spi_device *spi)
{
    fake_log(spi, "setup");
    return static_cast<fake_priv *>(spi_controller_get_devdata(spi->ctlr))->setup_result;
}
inline void fake_chip_select(spi_device *spi, bool value) { fake_log(spi, value ? "cs 1" : "cs 0"); }
inline int fake_run_transfer(spi_controller *, spi_device *, spi_transfer *) { return 0; }

// The aliases give numbers 0 and 2. Under s0, dup repeats the chip select of flash, wide asks for
// an unsupported width and noreg has no address.
inline const char *tree_text = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    aliases { spi0 = &s0; spi2 = &s2; };
    s0: spi-zero {
        #address-cells = <1>;
        #size-cells = <0>;
        flash@0 { compatible = "jedec,spi-nor"; reg = <0>; spi-max-frequency = <25000000>; spi-cpha; };
        dup@0 { compatible = "vendor,dup"; reg = <0>; };
        wide@1 { compatible = "vendor,wide"; reg = <1>; spi-tx-bus-width = <3>; spi-rx-bus-width = <2>; };
        noreg { compatible = "vendor,noreg"; };
    };
    s2: spi-two { #address-cells = <1>; #size-cells = <0>; };
    spi-other {
        #address-cells = <1>;
        #size-cells = <0>;
        big@100 { compatible = "vendor,big"; reg = <0x100>; spi-cs-high; };
    };
};
)";

struct SpiCore : dm_fixture {
    std::unique_ptr<oftest::loaded_tree> tree;
    platform_device *parent = nullptr;
    std::vector<std::string> log;
    std::vector<std::vector<u8>> sent;
    std::vector<const u8 *> out_bufs;
    std::vector<spi_controller *> live;

    void SetUp() override
    {
        dm_fixture::SetUp();
        tree = std::make_unique<oftest::loaded_tree>(oftest::dtb_from_text("spicore", tree_text));
        spi_start_once();
        parent = platform_device_register_simple("spi-host", -1, nullptr, 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(parent));
    }
    void TearDown() override
    {
        for (auto it = live.rbegin(); it != live.rend(); ++it)
            spi_unregister_controller(*it);
        platform_device_unregister(parent);
        tree.reset();
    }

    // The result is not registered yet: hand it to add(), or drop it with put_device(). With bus
    // -1 the number comes from the node's alias or from the core.
    spi_controller *make(const char *path, int bus = -1, u16 cs_count = 2)
    {
        spi_controller *c = __spi_alloc_controller(&parent->dev, sizeof(fake_priv), false);
        auto *p = static_cast<fake_priv *>(spi_controller_get_devdata(c));
        *p = fake_priv{};
        p->log = &log;
        p->sent = &sent;
        p->out_bufs = &out_bufs;
        c->bus_number = (s16)bus;
        c->cs_count = cs_count;
        c->submit = fake_submit;
        c->setup_device = fake_setup;
        c->chip_select = fake_chip_select;
        // Quad and loop are left out; the mode test relies on that.
        c->mode_caps = SPIM_CPHA | SPIM_CPOL | SPIM_CS_HIGH | SPIM_3WIRE | SPIM_TX_DUAL | SPIM_RX_DUAL;
        c->max_hz = 50000000;
        c->dev.of_node = path ? of_find_node_by_path(path) : nullptr;
        return c;
    }
    int add(spi_controller *c)
    {
        int r = spi_register_controller(c);
        if (!r)
            live.push_back(c);
        return r;
    }
    void remove(spi_controller *c)
    {
        spi_unregister_controller(c);
        // The pointer is merely compared here, since unregistering may have freed the controller.
        // erase() invalidates the iterator, hence the break.
        for (auto it = live.begin(); it != live.end(); ++it)
            if (*it == c) {
                live.erase(it);
                break;
            }
    }
    // A hit carries a reference that the caller must drop with put_device().
    static spi_device *find(const char *name)
    {
        device *d = bus_find_device_by_name(&spi_bus_type, nullptr, name);
        return d ? to_spi_device(d) : nullptr;
    }
};

