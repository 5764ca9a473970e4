// The interface request and list records of the socket ioctls and the
// entry points into the device and wireless-extensions commands.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

struct net_namespace;

// An interface request: the name, then a 16-byte union of the command.
struct ifreq_record {
    char ifr_name[16];
    u8 ifr_data[16];
};
static_assert(sizeof(ifreq_record) == 32);

// An interface list request: the buffer's length, then the buffer.
struct ifconf_record {
    s32 ifc_len;
    u32 ifc_buf;
};
static_assert(sizeof(ifconf_record) == 8);

// A device command on a copied request; *copy_out says whether the request
// goes back to the caller.
[[nodiscard]] int netdev_ioctl_dispatch(net_namespace *net, unsigned int cmd, ifreq_record *ifr, bool *copy_out);
// Fills the list with entries of entry_size bytes under the configuration
// lock; ifc_len becomes the bytes used.
[[nodiscard]] int netdev_ifconf_fill(net_namespace *net, ifconf_record *ifc, int entry_size);
// A wireless-extensions command 0x8B00-0x8BFF.
[[nodiscard]] int wext_ioctl_entry(net_namespace *net, unsigned int cmd, unsigned long arg);
