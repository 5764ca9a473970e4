// Stand-in for the PCI core's device-tree glue: the domain a host bridge
// node asks for.
#include <morvu/pci.h>
#include <morvu/of.h>

int of_get_pci_domain_nr(of_node *node)
{
    u32 domain;
    int err = of_property_read_u32(node, "morvu,pci-domain", &domain);
    if (err)
        return err;
    return (int)(domain & 0xffff);
}
