// Stand-ins for the MPIC interrupt controller, which the boards' interrupt
// hooks reach: no controller is driven yet.
#include <morvu/types.h>

struct of_node;
struct mpic;

mpic *mpic_create(of_node *node, phys_addr_t phys_addr, unsigned int flags, unsigned int isu_size,
                  unsigned int irq_count, const char *name);
void mpic_start(mpic *mpic);
unsigned int mpic_acknowledge_irq();

mpic *mpic_create(of_node *, phys_addr_t, unsigned int, unsigned int, unsigned int, const char *)
{
    return nullptr;
}
void mpic_start(mpic *) {}
unsigned int mpic_acknowledge_irq() { return 0; }
