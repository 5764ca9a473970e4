// AR8327 and AR8337: initialisation from "qca,ar8327-initvals" or board
// data, LEDs, ports with per-port egress codes in the VLAN table, the
// address table, mirroring, EEE, IGMP snooping, default priorities and the
// PHY fix-ups by chip revision. Configuration runs under reg_mutex and may
// sleep; LED patterns reach the chip from the system workqueue.
#include <morvu/ar8216.h>
#include <morvu/phy.h>
#include <morvu/of.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/delay.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/byteorder.h>
#include <morvu/kstrtox.h>
#include <morvu/sysfs.h>
#include <morvu/workqueue.h>

namespace {

constexpr u32 port_status_reg(int p) { return 0x7c + 4u * (u32)p; }
constexpr u32 port_vlan0_reg(int p) { return 0x420 + 8u * (u32)p; }
constexpr u32 port_vlan1_reg(int p) { return 0x424 + 8u * (u32)p; }
constexpr u32 port_lookup_reg(int p) { return 0x660 + 12u * (u32)p; }
constexpr u32 port_hol_reg(int p) { return 0x974 + 8u * (u32)p; }
constexpr u32 AR8327_REG_ATU_FUNC = 0x60c;
constexpr u32 AR8327_REG_VTU_DATA = 0x610;
constexpr u32 AR8327_REG_VTU_FUNC1 = 0x614;
constexpr u32 AR8327_REG_FWD_CTRL0 = 0x620;
constexpr u32 AR8327_REG_FRAME_ACK = 0x624;
constexpr u32 AR8327_REG_EEE_CTRL = 0x100;
constexpr u32 BUSY31 = 0x80000000u;

ar83x_data *data_of(ar8x_switch *priv) { return static_cast<ar83x_data *>(priv->chip_data); }

struct led_field {
    u32 reg;
    u32 shift;
};

led_field led_field_of(u32 n)
{
    if (n <= 2)
        return {0x50 + 4 * n, 14};
    if (n <= 11)
        return {0x5c, 8 + 2 * (n - 3)};
    return {0x50 + 4 * (n - 12), 30};
}

void ar83x_led_apply_work(work_item *work)
{
    ar83x_led *aled = container_of(work, ar83x_led, led_work);
    const led_field f = led_field_of(aled->led_num);
    mutex_lock(&aled->mutex);
    const u32 pattern = aled->pattern;
    mutex_unlock(&aled->mutex);
    (void)ar8x_reg_rmw(aled->sw_priv, f.reg, 3u << f.shift, pattern << f.shift);
}

void led_set_pattern(ar83x_led *aled, u32 pattern)
{
    mutex_lock(&aled->mutex);
    const bool changed = aled->pattern != pattern;
    aled->pattern = pattern;
    mutex_unlock(&aled->mutex);
    if (changed)
        (void)queue_work(system_wq, &aled->led_work);
}

void ar83x_led_brightness_set(led_classdev *cdev, unsigned int brightness)
{
    ar83x_led *aled = container_of(cdev, ar83x_led, cdev);
    mutex_lock(&aled->mutex);
    aled->enable_hw_mode = 0;
    mutex_unlock(&aled->mutex);
    led_set_pattern(aled, (brightness != 0) != (aled->active_low != 0) ? 2 : 0);
}

int ar83x_led_blink_set(led_classdev *cdev, unsigned long *delay_on, unsigned long *delay_off)
{
    ar83x_led *aled = container_of(cdev, ar83x_led, cdev);
    if (*delay_on == 0 && *delay_off == 0) {
        *delay_on = 125;
        *delay_off = 125;
    }
    if (*delay_on != 125 || *delay_off != 125)
        return -EINVAL;
    mutex_lock(&aled->mutex);
    aled->enable_hw_mode = 0;
    mutex_unlock(&aled->mutex);
    led_set_pattern(aled, 1);
    return 0;
}

ar83x_led *led_of_dev(device *dev)
{
    auto *cdev = static_cast<led_classdev *>(dev_get_drvdata(dev));
    return container_of(cdev, ar83x_led, cdev);
}

ssize_t enable_hw_mode_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", led_of_dev(dev)->enable_hw_mode);
}

ssize_t enable_hw_mode_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    ar83x_led *aled = led_of_dev(dev);
    u8 v;
    if (kstrtou8(buf, 10, &v))
        return -EINVAL;
    mutex_lock(&aled->mutex);
    aled->enable_hw_mode = v != 0;
    mutex_unlock(&aled->mutex);
    led_set_pattern(aled, v ? 3 : 0);
    return (ssize_t)count;
}

const dev_attribute dev_attr_enable_hw_mode = {
    {"enable_hw_mode", 0644},
    enable_hw_mode_show,
    enable_hw_mode_store,
};

void led_free(ar83x_led *aled, bool registered)
{
    if (registered) {
        if (aled->mode == 0)
            device_remove_file(aled->cdev.dev, &dev_attr_enable_hw_mode);
        led_classdev_unregister(&aled->cdev);
    }
    (void)cancel_work_sync(&aled->led_work);
    kfree(aled);
}

ar83x_led *led_create(ar8x_switch *priv, const ar83x_led_info *info)
{
    const size_t namelen = strlen(info->name) + 1;
    auto *aled = static_cast<ar83x_led *>(kzalloc(sizeof(ar83x_led) + namelen, GFP_KERNEL));
    if (!aled)
        return nullptr;
    memcpy(aled->name, info->name, namelen);
    aled->sw_priv = priv;
    aled->led_num = (u8)info->led_num;
    aled->active_low = info->active_low;
    aled->mode = info->mode;
    if (aled->mode == 0)
        aled->enable_hw_mode = 1;
    __mutex_init(&aled->mutex, "&aled->mutex");
    INIT_WORK(&aled->led_work, ar83x_led_apply_work);
    aled->cdev.name = aled->name;
    aled->cdev.brightness_set = ar83x_led_brightness_set;
    aled->cdev.blink_set = ar83x_led_blink_set;
    aled->cdev.default_trigger = info->default_trigger;
    if (led_classdev_register(priv->pdev, &aled->cdev)) {
        kfree(aled);
        return nullptr;
    }
    if (aled->mode == 0 && device_create_file(aled->cdev.dev, &dev_attr_enable_hw_mode)) {
        led_classdev_unregister(&aled->cdev);
        kfree(aled);
        return nullptr;
    }
    return aled;
}

int leds_from_board(ar8x_switch *priv, const ar83x_board_data *pdata)
{
    ar83x_data *data = data_of(priv);
    if (!pdata->num_leds || !pdata->leds)
        return 0;
    data->leds = static_cast<ar83x_led **>(kzalloc(sizeof(ar83x_led *) * pdata->num_leds, GFP_KERNEL));
    if (!data->leds)
        return -ENOMEM;
    for (u32 i = 0; i < pdata->num_leds; i++) {
        const ar83x_led_info *info = &pdata->leds[i];
        if (!info->name || info->led_num > 14)
            continue;
        ar83x_led *aled = led_create(priv, info);
        if (aled)
            data->leds[data->num_leds++] = aled;
    }
    return 0;
}

int init_from_initvals(ar8x_switch *priv, of_node *np)
{
    int len = 0;
    const void *prop = of_get_property(np, "qca,ar8327-initvals", &len);
    if (!prop || len <= 7)
        return -EINVAL;
    const auto *cells = static_cast<const u8 *>(prop);
    ar83x_data *data = data_of(priv);
    for (int i = 0; i + 8 <= len; i += 8) {
        u32 reg, val;
        memcpy(&reg, cells + i, 4);
        memcpy(&val, cells + i + 4, 4);
        reg = be32_to_cpu(reg);
        val = be32_to_cpu(val);
        if (reg == 0x7c)
            data->port0_status = val;
        else if (reg == 0x94)
            data->port6_status = val;
        else
            ar8x_reg_write(priv, reg, val);
    }
    return 0;
}

int init_from_board(ar8x_switch *priv)
{
    const ar83x_board_data *pdata =
        priv->phy ? static_cast<const ar83x_board_data *>(priv->phy->mdio.dev.platform_data) : nullptr;
    if (!pdata)
        return -EINVAL;
    ar83x_data *data = data_of(priv);
    const bool is_8337 = priv->chip == &ar8337_chip;
    priv->get_port_link = pdata->get_port_link;
    data->port0_status = ar83x_port_cfg_value(&pdata->port0_cfg);
    data->port6_status = ar83x_port_cfg_value(&pdata->port6_cfg);

    u32 t = ar83x_pad_value(pdata->pad0_cfg, is_8337);
    if (is_8337 && !(pdata->pad0_cfg && pdata->pad0_cfg->mac06_exchange_dis))
        t |= 0x80000000u;
    ar8x_reg_write(priv, 0x4, t);
    ar8x_reg_write(priv, 0x8, ar83x_pad_value(pdata->pad5_cfg, is_8337));
    ar8x_reg_write(priv, 0xc, ar83x_pad_value(pdata->pad6_cfg, is_8337));

    const u32 old = ar8x_reg_read(priv, 0x10);
    u32 nv = old;
    if (const ar83x_led_cfg *led = pdata->led_cfg) {
        if (led->open_drain)
            nv |= 1u << 24;
        else
            nv &= ~(1u << 24);
        ar8x_reg_write(priv, 0x50, led->led_ctrl0);
        ar8x_reg_write(priv, 0x54, led->led_ctrl1);
        ar8x_reg_write(priv, 0x58, led->led_ctrl2);
        ar8x_reg_write(priv, 0x5c, led->led_ctrl3);
        if (nv != old)
            nv |= 0x80000000u;
    }
    if (const ar83x_sgmii_cfg *sg = pdata->sgmii_cfg) {
        u32 s = sg->sgmii_ctrl;
        if (priv->chip_rev == 1)
            s |= 0xe;
        else
            s &= ~0xeu;
        ar8x_reg_write(priv, 0xe0, s);
        if (sg->serdes_aen)
            nv &= ~(1u << 7);
        else
            nv |= 1u << 7;
    }
    ar8x_reg_write(priv, 0x10, nv);
    return leds_from_board(priv, pdata);
}

int ar83x_chip_init(ar8x_switch *priv)
{
    if (!priv->chip_data) {
        priv->chip_data = kzalloc(sizeof(ar83x_data), GFP_KERNEL);
        if (!priv->chip_data)
            return -ENOMEM;
    }
    of_node *np = priv->pdev ? priv->pdev->of_node : nullptr;
    const int ret = np ? init_from_initvals(priv, np) : init_from_board(priv);
    if (ret)
        return ret;
    ar83x_data *data = data_of(priv);
    for (u32 i = 0; i < data->num_leds; i++) {
        ar83x_led *aled = data->leds[i];
        const led_field f = led_field_of(aled->led_num);
        aled->pattern = aled->enable_hw_mode ? 3 : 0;
        (void)ar8x_reg_rmw(priv, f.reg, 3u << f.shift, aled->pattern << f.shift);
    }
    ar8x_phys_reset(priv);
    return 0;
}

void ar83x_cleanup(ar8x_switch *priv)
{
    ar83x_data *data = data_of(priv);
    if (!data || !data->leds)
        return;
    for (u32 i = 0; i < data->num_leds; i++)
        led_free(data->leds[i], true);
    kfree(data->leds);
    data->leds = nullptr;
    data->num_leds = 0;
}

void ar83x_globals_program(ar8x_switch *priv)
{
    ar8x_reg_write(priv, AR8327_REG_FWD_CTRL0, 0x4f0);
    ar8x_reg_write(priv, AR8327_REG_FRAME_ACK, 0x007f7f7f);
    (void)ar8x_reg_rmw(priv, 0x78, 0x3fff, 0x2344);
    (void)ar8x_reg_rmw(priv, 0x30, 0, 1);
    if (ar83x_data *data = data_of(priv))
        memset(data->eee, 0, sizeof data->eee);
}

void ar83x_port_init(ar8x_switch *priv, int p)
{
    ar83x_data *data = data_of(priv);
    if (p == 0) {
        ar8x_reg_write(priv, port_status_reg(p), data ? data->port0_status : 0);
    } else if (p == 6) {
        ar8x_reg_write(priv, port_status_reg(p), data ? data->port6_status : 0);
    } else {
        ar8x_reg_write(priv, port_status_reg(p), 0);
        msleep(100);
        ar8x_reg_write(priv, port_status_reg(p), 0x1200);
    }
    ar8x_reg_write(priv, 0x9c + 4u * (u32)p, 0);
    ar8x_reg_write(priv, port_vlan0_reg(p), 0);
    ar8x_reg_write(priv, port_vlan1_reg(p), 0x3000);
    ar8x_reg_write(priv, port_lookup_reg(p), 0x140000);
}

void ar83x_port_program(ar8x_switch *priv, int p, u32 m)
{
    const u32 vid = priv->vlan_id[priv->pvid[p]] & 0xfff;
    u32 v0 = vid << 16 | vid, v1;
    if (priv->vlan) {
        const u32 q = priv->port_vlan_prio[p] & 7;
        m |= 0x300;
        if (q)
            v0 |= q << 13 | q << 29;
        v1 = q ? 0x50 : 0x40;
    } else {
        v1 = 0x3040;
    }
    ar8x_reg_write(priv, port_vlan0_reg(p), v0);
    ar8x_reg_write(priv, port_vlan1_reg(p), v1);
    ar8x_reg_write(priv, port_lookup_reg(p), m | 0x140000);
}

u32 ar83x_port_status(ar8x_switch *priv, int p)
{
    u32 t = ar8x_reg_read(priv, port_status_reg(p));
    if ((t & AR8X_PS_LINK_UP) && (t & AR8X_PS_LINK_AUTO)) {
        t &= ~(AR8X_PS_TXFLOW | AR8X_PS_RXFLOW);
        if (t & (1u << 10))
            t |= AR8X_PS_TXFLOW;
        if (t & (1u << 11))
            t |= AR8X_PS_RXFLOW;
    }
    return t;
}

u32 ar83x_eee_status(ar8x_switch *priv, int p)
{
    if (p == 0 || p == 6 || p < 0 || (u32)p >= priv->dev.ports)
        return 0;
    const u16 t = ar8x_phy_mmd_read(priv, p - 1, 7, 0x8000);
    u32 r = 0;
    if (t & 0x2)
        r |= 0x8;
    if (t & 0x4)
        r |= 0x20;
    if (t & 0x8)
        r |= 0x1000;
    if (t & 0x70)
        r |= (u32)(t & 0x70) << 13;
    return r;
}

int ar83x_flush_all(ar8x_switch *priv)
{
    if (ar8x_wait_bits(priv, AR8327_REG_ATU_FUNC, BUSY31, 0))
        return -ETIMEDOUT;
    ar8x_reg_write(priv, AR8327_REG_ATU_FUNC, 0x80000001);
    return 0;
}

int ar83x_port_flush(ar8x_switch *priv, int p)
{
    if (ar8x_wait_bits(priv, AR8327_REG_ATU_FUNC, BUSY31, 0))
        return -ETIMEDOUT;
    ar8x_reg_write(priv, AR8327_REG_ATU_FUNC, (u32)p << 8 | 0x80000005);
    return 0;
}

void ar83x_vtu_clear(ar8x_switch *priv)
{
    if (ar8x_wait_bits(priv, AR8327_REG_VTU_FUNC1, BUSY31, 0))
        return;
    ar8x_reg_write(priv, AR8327_REG_VTU_FUNC1, 0x80000001);
}

void ar83x_vlan_load(ar8x_switch *priv, u32 vid, u32 mask)
{
    u32 data = 0x00180000;
    for (int p = 0; p < 7; p++) {
        u32 code;
        if (!(mask & (1u << p)))
            code = 3;
        else if (!priv->vlan)
            code = 0;
        else if (priv->vlan_tagged & (1u << p))
            code = 2;
        else if (priv->vlan_id[priv->pvid[p]] == vid)
            code = 1;
        else
            code = 2;
        data |= code << (4 + 2 * p);
    }
    if (ar8x_wait_bits(priv, AR8327_REG_VTU_FUNC1, BUSY31, 0))
        return;
    ar8x_reg_write(priv, AR8327_REG_VTU_DATA, data);
    ar8x_reg_write(priv, AR8327_REG_VTU_FUNC1, (vid & 0xfff) << 16 | 0x80000002);
}

void atu_wait_locked(ar8x_switch *priv)
{
    for (int i = 0; i < 20; i++) {
        if (!(ar8x_mii_read32(priv, 0x10, 6) & BUSY31))
            return;
        udelay(10);
    }
    pr_err("ar8327: timeout waiting for atu to become ready\n");
}

// ARL data 0..2 and function (0x600..0x60c) are registers 0, 2, 4 and 6 of
// PHY 0x10 on page 3; the caller holds the bus lock.
void ar83x_arl_entry(ar8x_switch *priv, ar8x_arl_record *a, u32 *status, int op)
{
    if (op == 0) {
        ar8x_mii_set_page(priv, 3);
        atu_wait_locked(priv);
        ar8x_mii_write32(priv, 0x10, 0, 0);
        ar8x_mii_write32(priv, 0x10, 2, 0);
        ar8x_mii_write32(priv, 0x10, 4, 0);
        return;
    }
    if (op != 1)
        return;
    ar8x_mii_write32(priv, 0x10, 6, 0x80000006);
    atu_wait_locked(priv);
    const u32 r0 = ar8x_mii_read32(priv, 0x10, 0);
    const u32 r1 = ar8x_mii_read32(priv, 0x10, 2);
    const u32 r2 = ar8x_mii_read32(priv, 0x10, 4);
    *status = r2 & 0xf;
    if (!*status)
        return;
    a->portmap = (u16)((r1 >> 16) & 0x7f);
    a->mac[0] = (u8)(r1 >> 8);
    a->mac[1] = (u8)r1;
    a->mac[2] = (u8)(r0 >> 24);
    a->mac[3] = (u8)(r0 >> 16);
    a->mac[4] = (u8)(r0 >> 8);
    a->mac[5] = (u8)r0;
}

void ar83x_mirror_program(ar8x_switch *priv)
{
    (void)ar8x_reg_rmw(priv, AR8327_REG_FWD_CTRL0, 0xf0, 0xf0);
    for (int p = 0; p < 7; p++) {
        (void)ar8x_reg_rmw(priv, port_lookup_reg(p), 1u << 25, 0);
        (void)ar8x_reg_rmw(priv, port_hol_reg(p), 1u << 16, 0);
    }
    const s32 src = priv->source_port, mon = priv->monitor_port;
    if (src < 0 || src > 6 || mon < 0 || mon > 6 || src == mon)
        return;
    (void)ar8x_reg_rmw(priv, AR8327_REG_FWD_CTRL0, 0xf0, (u32)mon << 4);
    if (priv->mirror_rx)
        ar8x_reg_set(priv, port_lookup_reg(src), 1u << 25);
    if (priv->mirror_tx)
        ar8x_reg_set(priv, port_hol_reg(src), 1u << 16);
}

void ar83x_phy_fixup_op(ar8x_switch *priv, int phy)
{
    switch (priv->chip_rev) {
    case 1:
        ar8x_phy_dbg_write(priv, phy, 0, 0x02ea);
        ar8x_phy_dbg_write(priv, phy, 0x3d, 0x68a0);
        break;
    case 2:
        ar8x_phy_mmd_write(priv, phy, 7, 0x3c, 0);
        [[fallthrough]];
    case 4:
        ar8x_phy_mmd_write(priv, phy, 3, 0x800d, 0x803f);
        ar8x_phy_dbg_write(priv, phy, 0x3d, 0x6860);
        ar8x_phy_dbg_write(priv, phy, 0x5, 0x2c46);
        ar8x_phy_dbg_write(priv, phy, 0x3c, 0x6000);
        break;
    default:
        break;
    }
}

int ar83x_apply(swcfg_switch *dev)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    const int ret = ar8x_apply(dev);
    if (ret)
        return ret;
    ar83x_data *data = data_of(priv);
    for (int p = 1; p <= 5; p++) {
        const u32 bit = 1u << (4 + 2 * (p - 1));
        if (data && data->eee[p - 1])
            (void)ar8x_reg_rmw(priv, AR8327_REG_EEE_CTRL, bit, 0);
        else
            (void)ar8x_reg_rmw(priv, AR8327_REG_EEE_CTRL, 0, bit);
    }
    return 0;
}

void dbg_set_bits(ar8x_switch *priv, int addr, u16 reg, u16 bits)
{
    ar8x_phy_dbg_write(priv, addr, reg, (u16)(ar8x_phy_dbg_read(priv, addr, reg) | bits));
}

void ar8337_rgmii_hook(ar8x_switch *priv, phy_device *phydev)
{
    of_node *np = phydev->mdio.dev.of_node;
    if (!np)
        return;
    const int addr = phydev->mdio.addr;
    if (!of_property_present(np, "qca,phy-rgmii-en")) {
        pr_err("ar8327: qca,phy-rgmii-en is not specified\n");
        return;
    }
    dbg_set_bits(priv, addr, 0x12, 0x8);
    if (!of_property_present(np, "qca,txclk-delay-en")) {
        pr_err("ar8327: qca,txclk-delay-en is not specified\n");
        return;
    }
    dbg_set_bits(priv, addr, 0x5, 0x100);
    if (!of_property_present(np, "qca,rxclk-delay-en")) {
        pr_err("ar8327: qca,rxclk-delay-en is not specified\n");
        return;
    }
    dbg_set_bits(priv, addr, 0x0, 0x8000);
}

int ar83x_vlan_ports_get(swcfg_switch *dev, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (val->port_vlan >= dev->vlans)
        return -EINVAL;
    const u8 ports = priv->vlan_table[val->port_vlan];
    val->len = 0;
    for (u32 p = 0; p < dev->ports && p < AR8X_MAX_PORTS; p++) {
        if (!(ports & (1u << p)))
            continue;
        swcfg_port_entry *e = &val->value.ports[val->len++];
        e->id = p;
        e->flags = (!(priv->vlan_tagged & (1u << p)) && priv->pvid[p] == val->port_vlan) ? 0 : SWCFG_PORT_TAGGED;
    }
    return 0;
}

int ar83x_vlan_ports_set(swcfg_switch *dev, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (val->port_vlan >= dev->vlans)
        return -EINVAL;
    u8 *vt = &priv->vlan_table[val->port_vlan];
    *vt = 0;
    for (u32 i = 0; i < val->len; i++) {
        const swcfg_port_entry *e = &val->value.ports[i];
        if (e->id >= AR8X_MAX_PORTS)
            return -EINVAL;
        if (e->flags & SWCFG_PORT_TAGGED) {
            if (priv->pvid[e->id] == val->port_vlan)
                priv->vlan_tagged |= (u8)(1u << e->id);
        } else {
            priv->vlan_tagged &= (u8)~(1u << e->id);
            priv->pvid[e->id] = (u16)val->port_vlan;
        }
        *vt |= (u8)(1u << e->id);
    }
    return 0;
}

int set_arl_age_time(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    const s32 v = val->value.i;
    if (v < 0)
        return -EINVAL;
    const s64 units = ((s64)v + 3) / 7;
    if (units < 1 || units > 65535)
        return -EINVAL;
    priv->arl_age_time = (u32)v;
    return 0;
}

int get_arl_age_time(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    val->value.i = (s32)swdev_to_ar8x(dev)->arl_age_time;
    return 0;
}

constexpr u32 igmp_reg(u32 p) { return 0x210 + 4 * (p / 4); }
constexpr u32 igmp_field(u32 p) { return 7u << (8 * (p % 4)); }

int set_port_igmp(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    const u32 p = val->port_vlan;
    if (p >= dev->ports)
        return -EINVAL;
    mutex_lock(&priv->reg_mutex);
    if (val->value.i) {
        (void)ar8x_reg_rmw(priv, AR8327_REG_FRAME_ACK, 1u << (8 + p), 1u << (24 + p));
        (void)ar8x_reg_rmw(priv, igmp_reg(p), 0, igmp_field(p));
    } else {
        (void)ar8x_reg_rmw(priv, AR8327_REG_FRAME_ACK, 1u << (24 + p), 1u << (8 + p));
        (void)ar8x_reg_rmw(priv, igmp_reg(p), igmp_field(p), 0);
    }
    mutex_unlock(&priv->reg_mutex);
    return 0;
}

int get_port_igmp(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    const u32 p = val->port_vlan;
    if (p >= dev->ports)
        return -EINVAL;
    mutex_lock(&priv->reg_mutex);
    const u32 ack = ar8x_reg_read(priv, AR8327_REG_FRAME_ACK);
    const u32 f = ar8x_reg_read(priv, igmp_reg(p));
    mutex_unlock(&priv->reg_mutex);
    val->value.i = ((ack & (1u << (24 + p))) && (f & igmp_field(p)) == igmp_field(p)) ? 1 : 0;
    return 0;
}

// Every port in turn; the first port error is returned.
int set_igmp_snooping(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val)
{
    for (u32 p = 0; p < dev->ports; p++) {
        swcfg_value pv = *val;
        pv.port_vlan = p;
        const int ret = set_port_igmp(dev, attr, &pv);
        if (ret)
            return ret;
    }
    return 0;
}

int get_igmp_snooping(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val)
{
    val->value.i = 1;
    for (u32 p = 0; p < dev->ports; p++) {
        swcfg_value pv = *val;
        pv.port_vlan = p;
        if (get_port_igmp(dev, attr, &pv) || !pv.value.i) {
            val->value.i = 0;
            break;
        }
    }
    return 0;
}

int set_igmp_v3(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    mutex_lock(&priv->reg_mutex);
    if (val->value.i)
        (void)ar8x_reg_rmw(priv, 0x214, 0, 1u << 24);
    else
        (void)ar8x_reg_rmw(priv, 0x214, 1u << 24, 0);
    mutex_unlock(&priv->reg_mutex);
    return 0;
}

int get_igmp_v3(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    mutex_lock(&priv->reg_mutex);
    val->value.i = !!(ar8x_reg_read(priv, 0x214) & (1u << 24));
    mutex_unlock(&priv->reg_mutex);
    return 0;
}

int check_eee_port(swcfg_switch *dev, u32 p)
{
    if (p >= dev->ports)
        return -EINVAL;
    if (p == 0 || p == 6)
        return -EOPNOTSUPP;
    return 0;
}

int set_port_eee(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    const int ret = check_eee_port(dev, val->port_vlan);
    if (ret)
        return ret;
    ar83x_data *data = data_of(swdev_to_ar8x(dev));
    if (!data)
        return -EOPNOTSUPP;
    data->eee[val->port_vlan - 1] = val->value.i != 0;
    return 0;
}

int get_port_eee(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    const int ret = check_eee_port(dev, val->port_vlan);
    if (ret)
        return ret;
    ar83x_data *data = data_of(swdev_to_ar8x(dev));
    val->value.i = data ? data->eee[val->port_vlan - 1] : 0;
    return 0;
}

int set_vlan_prio(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    const int ret = check_eee_port(dev, val->port_vlan);
    if (ret)
        return ret;
    if (val->value.i < 0 || val->value.i > 7)
        return -EINVAL;
    swdev_to_ar8x(dev)->port_vlan_prio[val->port_vlan] = (u8)val->value.i;
    return 0;
}

int get_vlan_prio(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    const int ret = check_eee_port(dev, val->port_vlan);
    if (ret)
        return ret;
    val->value.i = swdev_to_ar8x(dev)->port_vlan_prio[val->port_vlan];
    return 0;
}

constexpr swcfg_attribute ar83x_globals[] = {
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", ar8x_sw_set_vlan, ar8x_sw_get_vlan, 0, 0, 1},
    {0, SWITCH_TYPE_NOVAL, "reset_mibs", "Reset all MIB counters", ar8x_sw_reset_mibs, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "ar8xxx_mib_poll_interval", "MIB polling interval in msecs (0 to disable)",
     ar8x_sw_set_mib_poll, ar8x_sw_get_mib_poll, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "ar8xxx_mib_type", "MIB type (0=basic 1=extended)", ar8x_sw_set_mib_type,
     ar8x_sw_get_mib_type, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "enable_mirror_rx", "Enable mirroring of RX packets", ar8x_sw_set_mirror_rx,
     ar8x_sw_get_mirror_rx, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "enable_mirror_tx", "Enable mirroring of TX packets", ar8x_sw_set_mirror_tx,
     ar8x_sw_get_mirror_tx, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "mirror_monitor_port", "Mirror monitor port", ar8x_sw_set_monitor, ar8x_sw_get_monitor, 0,
     0, 6},
    {0, SWITCH_TYPE_INT, "mirror_source_port", "Mirror source port", ar8x_sw_set_source, ar8x_sw_get_source, 0, 0,
     6},
    {0, SWITCH_TYPE_INT, "arl_age_time", "ARL age time (secs)", set_arl_age_time, get_arl_age_time, 0, 0, 0},
    {0, SWITCH_TYPE_STRING, "arl_table", "Get ARL table", nullptr, ar8x_sw_get_arl_table, 0, 0, 0},
    {0, SWITCH_TYPE_NOVAL, "flush_arl_table", "Flush ARL table", ar8x_sw_flush_arl, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "igmp_snooping", "Enable IGMP Snooping", set_igmp_snooping, get_igmp_snooping, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "igmp_v3", "Enable IGMPv3 support", set_igmp_v3, get_igmp_v3, 0, 0, 1},
};

constexpr swcfg_attribute ar83x_port_attrs[] = {
    {0, SWITCH_TYPE_NOVAL, "reset_mib", "Reset single port MIB counters", ar8x_sw_reset_port_mib, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_STRING, "mib", "Get port's MIB counters", nullptr, ar8x_port_mib_get, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "enable_eee", "Enable EEE PHY sleep mode", set_port_eee, get_port_eee, 0, 0, 1},
    {0, SWITCH_TYPE_NOVAL, "flush_arl_table", "Flush port's ARL table entries", ar8x_sw_flush_port_arl, nullptr, 0,
     0, 0},
    {0, SWITCH_TYPE_INT, "igmp_snooping", "Enable port's IGMP Snooping", set_port_igmp, get_port_igmp, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "vlan_prio", "Port VLAN default priority (VLAN PCP) (0-7)", set_vlan_prio, get_vlan_prio, 0,
     0, 7},
};

constexpr swcfg_attribute ar83x_vlan_attrs[] = {
    {0, SWITCH_TYPE_INT, "vid", "VLAN ID (0-4094)", ar8x_sw_set_vid, ar8x_sw_get_vid, 0, 0, 4094},
};

} // namespace

u32 ar83x_pad_value(const ar83x_pad_cfg *cfg, bool)
{
    if (!cfg)
        return 0;
    switch (cfg->mode) {
    case 0:
        return 0;
    case 1:
        return 0x4 | (cfg->rxclk_sel ? 1u : 0) | (cfg->txclk_sel ? 2u : 0);
    case 2:
        return (cfg->rxclk_sel ? 0x50u : 0x40u) | (cfg->txclk_sel ? 0x20u : 0);
    case 3:
        return cfg->rxclk_delay_sel << 22 | cfg->txclk_delay_sel << 20 | 0x80 |
               (cfg->rxclk_delay_en ? 0x01000000u : 0) | (cfg->sgmii_delay_en ? 0x02000000u : 0) |
               (cfg->txclk_delay_en ? 0x00080000u : 0);
    case 4:
        return (cfg->rxclk_sel ? 0x500u : 0x400u) | (cfg->txclk_sel ? 0x200u : 0);
    case 5:
        return (cfg->pipe_rxclk_sel ? 0x4800u : 0x4000u) | (cfg->rxclk_sel ? 0x1000u : 0) |
               (cfg->txclk_sel ? 0x2000u : 0);
    case 6:
        return cfg->rxclk_delay_sel << 22 | cfg->txclk_delay_sel << 20 |
               (cfg->rxclk_delay_en ? 0x05000000u : 0x04000000u) | (cfg->sgmii_delay_en ? 0x02000000u : 0);
    case 7:
        return 0x10000;
    case 8:
        return 0x20000;
    case 9:
        return 0x40000;
    default:
        return 0;
    }
}

u32 ar83x_port_cfg_value(const ar83x_port_cfg *cfg)
{
    if (!cfg->force_link)
        return AR8X_PS_LINK_AUTO;
    u32 t = cfg->speed == 0 ? 0xcu : cfg->speed == 1 ? 0xdu : 0xeu;
    if (cfg->duplex)
        t |= 0x40;
    if (cfg->rxpause)
        t |= 0x20;
    if (cfg->txpause)
        t |= 0x10;
    return t;
}

constexpr switch_device_ops ar83x_sw_ops = {
    .attr_global = {(s32)ARRAY_SIZE(ar83x_globals), ar83x_globals},
    .attr_port = {(s32)ARRAY_SIZE(ar83x_port_attrs), ar83x_port_attrs},
    .attr_vlan = {(s32)ARRAY_SIZE(ar83x_vlan_attrs), ar83x_vlan_attrs},
    .get_vlan_ports = ar83x_vlan_ports_get,
    .set_vlan_ports = ar83x_vlan_ports_set,
    .get_port_pvid = ar8x_port_pvid_get,
    .set_port_pvid = ar8x_port_pvid_set,
    .apply_config = ar83x_apply,
    .reset_switch = ar8x_switch_reset,
    .get_port_link = ar8x_port_link_get,
    .set_port_link = nullptr,
    .get_port_stats = ar8x_port_stats_get,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

#define AR83X_DESC(nm, ver_hook)                                                                               \
    {                                                                                                          \
        .caps = AR8X_CAP_GIGE | AR8X_CAP_MIB_COUNTERS, .config_at_probe = 1, .mii_lo_first = 1,                \
        .mib_start = 0x1000, .mib_stride = 0x100, .reg_arl_ctrl = 0x618, .hw_init = ar83x_chip_init,           \
        .cleanup = ar83x_cleanup, .name = nm, .vlans = 4096, .ports = 7, .swops = &ar83x_sw_ops,               \
        .init_globals = ar83x_globals_program, .init_port = ar83x_port_init, .setup_port = ar83x_port_program, \
        .read_port_status = ar83x_port_status, .read_port_eee_status = ar83x_eee_status,                       \
        .atu_flush = ar83x_flush_all, .atu_flush_port = ar83x_port_flush, .vtu_flush = ar83x_vtu_clear,        \
        .vtu_load_vlan = ar83x_vlan_load, .phy_fixup = ar83x_phy_fixup_op,                                     \
        .set_mirror_regs = ar83x_mirror_program, .get_arl_entry = ar83x_arl_entry, .sw_hw_apply = ar83x_apply, \
        .phy_rgmii_set = ver_hook, .phy_read = nullptr, .phy_write = nullptr, .mib_decs = ar8236_mibs,         \
        .num_mibs = 39, .mib_func = 0x34, .mib_rxb_id = 15, .mib_txb_id = 31,                                  \
    }

constexpr ar8x_chip_desc ar8327_chip = AR83X_DESC("Atheros AR8327", nullptr);
constexpr ar8x_chip_desc ar8337_chip = AR83X_DESC("Atheros AR8337", ar8337_rgmii_hook);
