// A driver's interrupt through the PCI helpers: shared under the formatted
// name, freed with its name; only vector 0 exists.
#include "irq/irq_fixture.h"
#include <morvu/pci.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include "support/pa_fixture.h"

using namespace irqtest;

namespace {

int pci_irq_runs;
irqreturn_t pci_irq_handled(int, void *)
{
    pci_irq_runs++;
    return IRQ_RET_HANDLED;
}

class PciIrq : public IrqTest {};

TEST_F(PciIrq, vector_0_is_requested_shared_under_its_name_and_others_refused)
{
    pci_dev *dev = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
    ASSERT_NE(dev, nullptr);
    snprintf(dev->name, sizeof(dev->name), "0000:00:11.0");
    dev->irq = make_line(handle_fasteoi_irq);
    int cookie = 0;
    pci_irq_runs = 0;
    ASSERT_EQ(pci_request_irq(dev, 0, pci_irq_handled, nullptr, &cookie, "ktpci-%d", 3), 0);
    irq_handler_action *act = irq_to_desc(dev->irq)->action;
    ASSERT_NE(act, nullptr);
    EXPECT_STREQ(act->name, "ktpci-3");
    EXPECT_TRUE(act->flags & IRQ_REQ_SHARED);
    EXPECT_FALSE(act->flags & IRQ_REQ_ONESHOT);
    fire(dev->irq);
    EXPECT_EQ(pci_irq_runs, 1);

    // Another vector has no line: the request fails and takes nothing.
    int other = 0;
    EXPECT_NE(pci_request_irq(dev, 1, pci_irq_handled, nullptr, &other, "x"), 0);
    EXPECT_EQ(irq_to_desc(dev->irq)->action->next, nullptr);
    EXPECT_TRUE(log_has("WARNING")) << seam_log();

    pci_free_irq(dev, 0, &cookie); // the name goes with it (the leak check)
    EXPECT_EQ(irq_to_desc(dev->irq)->action, nullptr);
    kfree(dev);
}

} // namespace
