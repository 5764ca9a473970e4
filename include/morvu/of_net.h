// Network properties of device-tree nodes: the MAC-to-PHY interface mode
// and the station address.
#pragma once

struct of_node;

// 0 and the mode's index, or a negative error; *mode is 0 on failure.
int of_get_phy_mode(of_node *np, int *mode);
// 0 with the 6-byte address in addr, or a negative error.
int of_get_mac_address(of_node *np, unsigned char *addr);
