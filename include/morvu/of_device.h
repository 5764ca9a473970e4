// The tree's side of driver matching: match tables against a device's
// node, module aliases, uevent keys and DMA limits from "dma-ranges".
#pragma once
#include <morvu/device.h>
#include <morvu/of.h>

const of_match_entry *of_match_device(const of_match_entry *matches, const device *dev);
inline bool of_driver_match_device(device *dev, const device_driver *drv)
{
    return of_match_device(drv->of_match_table, dev) != nullptr;
}
const void *of_device_get_match_data(const device *dev);
// The alias text, a newline and a NUL into len bytes: text length + 1, or
// -ENODEV (no node) or -ENOMEM (does not fit).
ssize_t of_device_modalias(device *dev, char *str, ssize_t len);
// The alias without newline into buf (len bytes, may be null): the length
// the whole alias needs, or -ENODEV.
ssize_t of_device_modalias_text(device *dev, char *buf, ssize_t len);
int of_device_uevent_modalias(device *dev, uevent_env *env);
// Asks the module loader, and waits, for the module of the device's alias.
int of_device_request_module(device *dev);
[[nodiscard]] int of_dma_configure_id(device *dev, of_node *np, bool force_dma, const u32 *id);
inline int of_dma_configure(device *dev, of_node *np, bool force_dma)
{
    return of_dma_configure_id(dev, np, force_dma, nullptr);
}
// Device links from dev to the suppliers its node (and, sync-state only,
// the node's descendants) names: 0, or -ENODEV / -EAGAIN to try again.
int of_link_suppliers(device *dev, of_node *con_np);
