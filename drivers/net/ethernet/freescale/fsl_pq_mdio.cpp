// The MII management interface of the SoC's eTSEC and QUICC Engine Ethernet
// blocks ("fsl-pq_mdio"), registered as an MDIO bus from its tree node so
// the PHYs below the node are found. It also sets the address the internal
// TBI PHY answers at and, for QUICC Engine nodes, routes the management
// lines to the UCC that owns the window.
#include <morvu/phy.h>
#include <morvu/mdio.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/of_device.h>
#include <morvu/ioremap.h>
#include <morvu/ioport.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/ucc_fast.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>
#include <asm/io.h>

namespace {

// Register block, from the kind's offset inside the window.
constexpr u32 MIIMCFG = 0x00;
constexpr u32 MIIMCOM = 0x04;
constexpr u32 MIIMADD = 0x08;
constexpr u32 MIIMCON = 0x0c;
constexpr u32 MIIMSTAT = 0x10;
constexpr u32 MIIMIND = 0x14;

constexpr u32 MIIMCFG_RESET = 0x80000000;
constexpr u32 MIIMCFG_INIT_VALUE = 7;
constexpr u32 MIIMCOM_READ_CYCLE = 1;
constexpr u32 MIIMIND_BUSY = 0x1;
constexpr u32 MIIMIND_NOTVALID = 0x4;
constexpr int MII_POLL_LIMIT = 1000;

constexpr long TBI_NONE = 0x7fffffff;

struct mdio_kind {
    u32 mii_offset;
    long tbipa_offset; // from the window start; TBI_NONE when absent
    bool ucc_routing;
};

constexpr mdio_kind gianfar_tbi_kind = {0, -0x4f0, false};
constexpr mdio_kind gianfar_kind = {0x520, 0x30, false};
constexpr mdio_kind etsec2_kind = {0x520, 0, false};
constexpr mdio_kind ucc_kind = {0, 0x34, true};
constexpr mdio_kind fman_kind = {0, TBI_NONE, false};

constexpr of_match_entry pq_mdio_match[] = {
    {"", "", "fsl,gianfar-tbi", &gianfar_tbi_kind},
    {"", "", "fsl,gianfar-mdio", &gianfar_tbi_kind},
    {"", "mdio", "gianfar", &gianfar_kind},
    {"", "", "fsl,etsec2-tbi", &etsec2_kind},
    {"", "", "fsl,etsec2-mdio", &etsec2_kind},
    {"", "", "fsl,ucc-mdio", &ucc_kind},
    {"", "mdio", "ucc_geth_phy", &ucc_kind},
    {"", "", "fsl,fman-mdio", &fman_kind},
    {"", "", "", nullptr},
};
static_assert(sizeof(pq_mdio_match) / sizeof(pq_mdio_match[0]) == 9);

struct pq_mdio_priv {
    void *map;
    u8 *regs;
};
static_assert(sizeof(pq_mdio_priv) == 8 || sizeof(void *) != 4);

u32 mii_rd(const pq_mdio_priv *p, u32 off) { return ioread32be(p->regs + off); }
void mii_wr(const pq_mdio_priv *p, u32 off, u32 v) { iowrite32be(v, p->regs + off); }

// Polls the indicators while any of the bits is set; false on time-out.
bool mii_wait(const pq_mdio_priv *p, u32 bits)
{
    for (int i = 0; i < MII_POLL_LIMIT; i++)
        if (!(mii_rd(p, MIIMIND) & bits))
            return true;
    return false;
}

int fsl_pq_mdio_write(mii_bus *bus, int mii_id, int regnum, u16 value)
{
    auto *p = static_cast<pq_mdio_priv *>(bus->priv);
    mii_wr(p, MIIMADD, ((u32)mii_id << 8) | (u32)regnum);
    mii_wr(p, MIIMCON, value);
    return mii_wait(p, MIIMIND_BUSY) ? 0 : -ETIMEDOUT;
}

int fsl_pq_mdio_read(mii_bus *bus, int mii_id, int regnum)
{
    auto *p = static_cast<pq_mdio_priv *>(bus->priv);
    mii_wr(p, MIIMADD, ((u32)mii_id << 8) | (u32)regnum);
    mii_wr(p, MIIMCOM, 0);
    mii_wr(p, MIIMCOM, MIIMCOM_READ_CYCLE);
    if (!mii_wait(p, MIIMIND_BUSY | MIIMIND_NOTVALID))
        return -ETIMEDOUT;
    return (int)(mii_rd(p, MIIMSTAT) & 0xffff);
}

int fsl_pq_mdio_reset(mii_bus *bus)
{
    auto *p = static_cast<pq_mdio_priv *>(bus->priv);
    mutex_lock(&bus->mdio_lock);
    mii_wr(p, MIIMCFG, MIIMCFG_RESET);
    mii_wr(p, MIIMCFG, MIIMCFG_INIT_VALUE);
    bool ok = mii_wait(p, MIIMIND_BUSY);
    mutex_unlock(&bus->mdio_lock);
    if (!ok) {
        dev_err(&bus->dev, "timeout waiting for MII bus\n");
        return -EBUSY;
    }
    return 0;
}

bool node_type_is(const of_node *np, const char *type)
{
    const char *t = static_cast<const char *>(of_get_property(np, "device_type", nullptr));
    return t && strcmp(t, type) == 0;
}

constinit bool ucc_mux_set = false;

// Once per boot: the UCC whose window holds this MDIO window owns the
// management lines.
void ucc_configure(phys_addr_t start, phys_addr_t end)
{
    if (ucc_mux_set)
        return;
    for (of_node *np = of_find_compatible_node(nullptr, nullptr, "ucc_geth"); np;
         np = of_find_compatible_node(np, nullptr, "ucc_geth")) {
        resource_node res = {};
        if (of_address_to_resource(np, 0, &res))
            continue;
        if (res.start > start || res.end < end)
            continue;
        u32 id;
        if (of_property_read_u32(np, "cell-index", &id) && of_property_read_u32(np, "device-id", &id))
            continue;
        if (ucc_set_qe_mux_mii_mng((unsigned int)id - 1) >= 0)
            ucc_mux_set = true;
    }
}

// The TBI PHY's address goes to the controller's TBI address register.
int set_tbi_address(platform_device *pdev, of_node *np, phys_addr_t base, const mdio_kind *kind, size_t window)
{
    for (of_node *child = of_get_next_child(np, nullptr); child; child = of_get_next_child(np, child)) {
        if (!node_type_is(child, "tbi-phy"))
            continue;
        int len;
        auto *reg = static_cast<const __be32 *>(of_get_property(child, "reg", &len));
        if (!reg || len < 4) {
            dev_err(&pdev->dev, "missing 'reg' property in node %pOF\n", child);
            return -EBUSY;
        }
        u32 addr = be32_to_cpu(*reg);
        if (of_get_address(np, 1, nullptr, nullptr)) {
            void *tbipa = of_iomap(np, 1);
            if (!tbipa)
                return -ENOMEM;
            iowrite32be(addr, tbipa);
            iounmap(tbipa);
            return 0;
        }
        long off = kind->tbipa_offset;
        if (off >= 0 && (size_t)off + 4 > window)
            dev_err(&pdev->dev, "invalid register map (should be at least 0x%04zx to contain TBI address)\n",
                    (size_t)off + 4);
        // The register may lie outside the node's window (before it, or
        // past its end): it gets a mapping of its own, never an access
        // beyond the window's mapping.
        void *tbipa = ioremap(base + (phys_addr_t)off, 4);
        if (!tbipa)
            return -ENOMEM;
        iowrite32be(addr, tbipa);
        iounmap(tbipa);
        return 0;
    }
    return 0;
}

int fsl_pq_mdio_probe(platform_device *pdev)
{
    of_node *np = pdev->dev.of_node;
    const of_match_entry *m = np ? of_match_node(pq_mdio_match, np) : nullptr;
    if (!m) {
        dev_err(&pdev->dev, "Failed to match device\n");
        return -ENODEV;
    }
    auto *kind = static_cast<const mdio_kind *>(m->data);

    mii_bus *bus = mdiobus_alloc_size(sizeof(pq_mdio_priv));
    if (!bus)
        return -ENOMEM;
    auto *p = static_cast<pq_mdio_priv *>(bus->priv);
    bus->name = "Freescale PowerQUICC MII Bus";
    bus->read = fsl_pq_mdio_read;
    bus->write = fsl_pq_mdio_write;
    bus->reset = fsl_pq_mdio_reset;

    resource_node res = {};
    int err = of_address_to_resource(np, 0, &res);
    if (err < 0) {
        dev_err(&pdev->dev, "could not obtain address information\n");
        mdiobus_free(bus);
        return err;
    }
    snprintf(bus->id, MII_BUS_ID_SIZE, "%pOFn@%llx", np, (unsigned long long)res.start);
    size_t window = (size_t)resource_size(&res);
    p->map = ioremap(res.start, window);
    if (!p->map) {
        mdiobus_free(bus);
        return -ENOMEM;
    }
    if (window < kind->mii_offset) {
        dev_err(&pdev->dev, "invalid register map\n");
        err = -EINVAL;
        goto unmap;
    }
    p->regs = static_cast<u8 *>(p->map) + kind->mii_offset;
    bus->parent = &pdev->dev;
    platform_set_drvdata(pdev, bus);

    if (kind->tbipa_offset != TBI_NONE) {
        err = set_tbi_address(pdev, np, res.start, kind, window);
        if (err)
            goto unmap;
    }
    if (kind->ucc_routing)
        ucc_configure(res.start, res.end);

    err = of_mdiobus_register(bus, np);
    if (err) {
        dev_err(&pdev->dev, "cannot register %s as MDIO bus\n", bus->name);
        goto unmap;
    }
    return 0;
unmap:
    iounmap(p->map);
    mdiobus_free(bus);
    return err;
}

int fsl_pq_mdio_remove(platform_device *pdev)
{
    auto *bus = static_cast<mii_bus *>(platform_get_drvdata(pdev));
    auto *p = static_cast<pq_mdio_priv *>(bus->priv);
    mdiobus_unregister(bus);
    iounmap(p->map);
    mdiobus_free(bus);
    return 0;
}

platform_driver fsl_pq_mdio_driver = {
    .probe = fsl_pq_mdio_probe,
    .remove = fsl_pq_mdio_remove,
    .driver = {.name = "fsl-pq_mdio", .of_match_table = pq_mdio_match},
};

} // namespace

int fsl_pq_mdio_startup() { return platform_driver_register(&fsl_pq_mdio_driver); }
device_startup_call(fsl_pq_mdio_startup);
