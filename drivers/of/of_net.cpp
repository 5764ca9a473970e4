// Network properties from the tree. A port's address is often one stored
// address plus a per-port increment; the final address is written back as
// "mac-address" so that later readers and the tree's files see it.
#include <morvu/of_net.h>
#include <morvu/of.h>
#include <net/ethernet.h>
#include <morvu/nvmem.h>
#include <morvu/of_platform.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

constexpr const char *of_phy_modes[27] = {
    "",          "internal",   "mii",        "gmii",       "sgmii",      "tbi",     "rev-mii",
    "rmii",      "rgmii",      "rgmii-id",   "rgmii-rxid", "rgmii-txid", "rtbi",    "smii",
    "xgmii",     "xlgmii",     "moca",       "qsgmii",     "trgmii",     "100base-x",
    "1000base-x", "2500base-x", "rxaui",     "xaui",       "10gbase-r",  "usxgmii", "10gbase-kr",
};

// The name of the "mac-address" properties written here: a second call
// recognises its own write, which already holds the final address, so the
// increment applies once however often a port probes (the write replaced
// the stored "mac-address" it may have come from).
constexpr char written_mac_name[] = "mac-address";

int mac_from_nvmem(of_node *np, u8 *addr)
{
    platform_device *pdev = of_find_device_by_node(np);
    if (pdev) {
        int ret = nvmem_get_mac_address(&pdev->dev, addr);
        put_device(&pdev->dev);
        return ret;
    }
    return nvmem_cell_mac_address(of_nvmem_cell_get(np, "mac-address"), addr);
}

void write_back(of_node *np, const u8 *addr)
{
    const of_property *cur = of_find_property(np, "mac-address", nullptr);
    if (cur && cur->name == written_mac_name && cur->length == 6 && !memcmp(cur->value, addr, 6))
        return; // already there: nothing for the dead list
    auto *prop = static_cast<of_property *>(kzalloc(sizeof(of_property), GFP_KERNEL));
    void *value = kmemdup(addr, 6, GFP_KERNEL);
    if (!prop || !value) {
        kfree(value);
        kfree(prop);
        return;
    }
    prop->name = written_mac_name;
    prop->length = 6;
    prop->value = value;
    if (of_property_update(np, prop)) {
        kfree(value);
        kfree(prop);
    }
}

} // namespace

int of_get_phy_mode(of_node *np, int *mode)
{
    *mode = 0;
    const char *pm;
    int err = of_property_read_string(np, "phy-mode", &pm);
    if (err < 0)
        err = of_property_read_string(np, "phy-connection-type", &pm);
    if (err < 0)
        return err;
    for (int i = 0; i < (int)ARRAY_SIZE(of_phy_modes); i++) {
        if (!strcasecmp(pm, of_phy_modes[i])) {
            *mode = i;
            return 0;
        }
    }
    return -ENODEV;
}

int of_get_mac_address(of_node *np, unsigned char *addr)
{
    u32 inc_byte = 5;
    if (np && !of_property_read_u32(np, "mac-address-increment-byte", &inc_byte) && (inc_byte < 3 || inc_byte > 5))
        return -EINVAL;
    if (!np)
        return -ENODEV;

    u32 inc = 0;
    const bool has_inc = !of_property_read_u32(np, "mac-address-increment", &inc);
    bool found = false, final = false;
    static constexpr const char *sources[] = {"mac-address", "local-mac-address", "address"};
    for (const char *name : sources) {
        int len = 0;
        const of_property *p = of_find_property(np, name, &len);
        if (!p || len != 6 || !is_valid_ether_addr(static_cast<const u8 *>(p->value)))
            continue;
        memcpy(addr, p->value, 6);
        final = p->name == written_mac_name;
        found = true;
        break;
    }
    if (!found) {
        int ret = mac_from_nvmem(np, addr);
        if (ret)
            return ret;
    }
    if (has_inc && !final) {
        u32 low = (u32)addr[3] << 16 | (u32)addr[4] << 8 | addr[5];
        low += inc << (8 * (5 - inc_byte));
        addr[3] = (u8)(low >> 16);
        addr[4] = (u8)(low >> 8);
        addr[5] = (u8)low;
    }
    write_back(np, addr);
    return 0;
}
