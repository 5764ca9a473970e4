// Domains: association, lookup, specifier mapping and removal.
#include <algorithm>
#include "irq/irq_fixture.h"

using namespace irqtest;

namespace {

// Any value but 0 makes test_map refuse with that error; SetUp resets it.
int map_result;
int test_map(irq_map_domain *d, unsigned int virq, unsigned int)
{
    if (map_result)
        return map_result;
    // The domain's map callback has to give a new number its chip and flow, as the mapping code
    // does not know either.
    irq_set_chip_and_handler(virq, &fake_chip, handle_level_irq);
    (void)d;
    return 0;
}

// Two-cell translation wants the hardware number and the trigger, which is why map_spec fills in
// two parameters.
constexpr irq_domain_ops_table two_cell_ops = {
    .map = test_map,
    .xlate = irq_domain_xlate_twocell,
};

class DomainTest : public IrqTest {
protected:
    irq_map_domain *domain = nullptr;
    fwnode_handle *fwnode = nullptr;
    // Numbers that TearDown has to dispose of, each listed once.
    std::vector<unsigned int> mapped;

    void SetUp() override
    {
        IrqTest::SetUp();
        map_result = 0;
        phys_addr_t pa = 0x1234;
        fwnode = __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, "testpic", &pa);
        ASSERT_NE(fwnode, nullptr);
        // 32 is the size of the linear map and 4096 the limit for hardware numbers. So 5 goes into
        // the array, 1000 into the tree, and 5000 is refused.
        domain = __irq_domain_add(fwnode, 32, 4096, 0, &two_cell_ops, nullptr);
        ASSERT_NE(domain, nullptr);
    }
    void TearDown() override
    {
        // Mappings refer to the domain and the domain to its fwnode, so they are taken down in
        // that order.
        for (unsigned int v : mapped)
            irq_dispose_mapping(v);
        irq_domain_remove(domain);
        irq_domain_free_fwnode(fwnode);
        IrqTest::TearDown();
    }
    unsigned int map_spec(u32 hw, u32 type)
    {
        irq_fwspec fwspec = {};
        fwspec.fwnode = fwnode;
        fwspec.param_count = 2;
        fwspec.param[0] = hw;
        fwspec.param[1] = type;
        unsigned int v = irq_create_fwspec_mapping(&fwspec);
        // A repeated specifier returns the number already mapped, which must not be listed twice
        // or it would be disposed of twice. 0 means failure and is not kept.
        if (v && std::find(mapped.begin(), mapped.end(), v) == mapped.end())
            mapped.push_back(v);
        return v;
    }
};

TEST_F(DomainTest, named_handle_names_the_domain)
{
    EXPECT_STREQ(domain->name, "testpic");
    EXPECT_EQ(irq_find_matching_fwnode(fwnode, DOMAIN_BUS_ANY), domain);
    irq_domain_update_bus_token(domain, DOMAIN_BUS_WIRED);
    // The suffix is the value of the bus token, 1 for DOMAIN_BUS_WIRED, so domains sharing one
    // fwnode get different names.
    EXPECT_STREQ(domain->name, "testpic-1");
    EXPECT_EQ(irq_find_matching_fwnode(fwnode, DOMAIN_BUS_WIRED), domain);
    // Once a domain has a token, a search for a different one no longer finds it.
    EXPECT_EQ(irq_find_matching_fwnode(fwnode, DOMAIN_BUS_PLATFORM_MSI), nullptr);
}

TEST_F(DomainTest, same_specifier_twice_is_one_number_and_another_type_is_refused)
{
    unsigned int v = map_spec(5, IRQ_TRIGGER_HIGH);
    ASSERT_NE(v, 0u);
    EXPECT_NE(v % nr_irqs, 0u);
    irq_data *d = irq_get_irq_data(v);
    EXPECT_EQ(d->hwirq, 5u);
    EXPECT_EQ(d->domain, domain);
    EXPECT_EQ(irqd_get_trigger_type(d), IRQ_TRIGGER_HIGH);
    // Descriptors start out refusing requests, and mapping them into a domain lifts that.
    EXPECT_FALSE(irq_to_desc(v)->status_settings & IRQ_NOREQUEST);
    EXPECT_EQ(map_spec(5, IRQ_TRIGGER_HIGH), v);
    // No trigger means no demand, so it agrees with the high one already set.
    EXPECT_EQ(map_spec(5, IRQ_TRIGGER_NONE), v);
    EXPECT_EQ(irq_find_mapping(domain, 5), v);

    seam_log_clear();
    // A rising edge contradicts the level already set. The call fails with 0 and leaves the
    // existing mapping alone.
    EXPECT_EQ(map_spec(5, IRQ_TRIGGER_RISING), 0u);
    EXPECT_NE(strstr(seam_log(), "irq: type mismatch, failed to map hwirq-5 for <no-node>!\n"), nullptr)
        << seam_log();
}

TEST_F(DomainTest, a_line_without_trigger_takes_the_first_one_asked)
{
    // This way of mapping carries no trigger, so the line is left without one.
    unsigned int v = irq_create_mapping(domain, 6);
    ASSERT_NE(v, 0u);
    mapped.push_back(v);
    EXPECT_EQ(map_spec(6, IRQ_TRIGGER_FALLING), v);
    EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(v)), IRQ_TRIGGER_FALLING);
}

TEST_F(DomainTest, numbers_past_the_linear_map_live_in_the_tree)
{
    // Beyond the 32 entries of the linear map, so this is stored and looked up in the radix tree.
    unsigned int v = map_spec(1000, IRQ_TRIGGER_NONE);
    ASSERT_NE(v, 0u);
    EXPECT_EQ(irq_find_mapping(domain, 1000), v);
    EXPECT_EQ(irq_find_mapping(domain, 999), 0u);
    EXPECT_EQ(map_spec(1000, IRQ_TRIGGER_NONE), v);
    irq_dispose_mapping(v);
    // The number is already disposed of, so TearDown must not do it again.
    mapped.clear();
    EXPECT_EQ(irq_find_mapping(domain, 1000), 0u);
    seam_rcu_quiescent();
    EXPECT_EQ(irq_to_desc(v), nullptr);
}

TEST_F(DomainTest, refused_mappings_give_zero_and_free_the_descriptor)
{
    // The first number in use from 100 on. It is read again after the refusals, where a leaked
    // descriptor could show as a lower one.
    unsigned int before = irq_next_allocated(100);
    // -EPERM is the quiet refusal: the mapping fails without a message, while the -EINVAL tried
    // next is logged.
    map_result = -EPERM;
    seam_log_clear();
    EXPECT_EQ(map_spec(7, 0), 0u);
    EXPECT_EQ(strstr(seam_log(), "didn't like"), nullptr) << seam_log();
    map_result = -EINVAL;
    EXPECT_EQ(map_spec(7, 0), 0u);
    EXPECT_NE(strstr(seam_log(), "irq: testpic didn't like hwirq-0x7 to VIRQ"), nullptr) << seam_log();
    EXPECT_EQ(irq_find_mapping(domain, 7), 0u);
    EXPECT_EQ(irq_next_allocated(100), before);
    // Too large for the domain.
    map_result = 0;
    // 5000 is 0x1388 and above the limit of 4096, so it is turned down even though test_map would
    // now accept it.
    EXPECT_EQ(map_spec(5000, 0), 0u);
    EXPECT_NE(strstr(seam_log(), "error: hwirq 0x1388 is too large for testpic"), nullptr) << seam_log();
}

TEST_F(DomainTest, default_domain_and_its_removal)
{
    // The default domain is global, so the old one is put back at the end for the tests that
    // follow.
    irq_map_domain *saved = irq_default_domain;
    irq_set_default_host(domain);
    // A null domain stands for the default one, in mapping and in lookup alike.
    unsigned int v = irq_create_mapping(nullptr, 9);
    ASSERT_NE(v, 0u);
    mapped.push_back(v);
    EXPECT_EQ(irq_find_mapping(nullptr, 9), v);
    irq_map_domain *other = __irq_domain_add(nullptr, 4, 4, 0, &two_cell_ops, nullptr);
    ASSERT_NE(other, nullptr);
    // Without a fwnode there is nothing to name the domain after, so it gets a generated name.
    EXPECT_EQ(strncmp(other->name, "unknown-", 8), 0);
    irq_set_default_host(other);
    irq_domain_remove(other);
    // Removing the default domain must also clear the global pointer, or later lookups would use
    // freed memory.
    EXPECT_EQ(irq_default_domain, nullptr);

    seam_log_clear();
    irq_fwspec fwspec = {};
    fwspec.param_count = 1;
    // The specifier names no fwnode and there is no default left to fall back on.
    EXPECT_EQ(irq_create_fwspec_mapping(&fwspec), 0u);
    EXPECT_NE(strstr(seam_log(), "irq: no irq domain found for <no-node> !\n"), nullptr) << seam_log();
    irq_set_default_host(saved);
}

TEST_F(DomainTest, translators)
{
    // The second cell has a bit outside the trigger mask on purpose: 0x13 must come out as 0x3.
    const u32 cells[2] = {12, 0x13};
    unsigned long hw;
    unsigned int type;
    EXPECT_EQ(irq_domain_xlate_onecell(domain, nullptr, cells, 1, &hw, &type), 0);
    EXPECT_EQ(hw, 12u);
    // The one-cell form has no room for a trigger, so it reports none.
    EXPECT_EQ(type, IRQ_TRIGGER_NONE);
    EXPECT_EQ(irq_domain_xlate_onetwocell(domain, nullptr, cells, 2, &hw, &type), 0);
    EXPECT_EQ(type, 0x3u);
    EXPECT_EQ(irq_domain_xlate_twocell(domain, nullptr, cells, 2, &hw, &type), 0);
    EXPECT_EQ(type, 0x3u);
    // Too few cells is an error, since the second one would be read past the end of what the
    // caller gave.
    EXPECT_EQ(irq_domain_xlate_twocell(domain, nullptr, cells, 1, &hw, &type), -EINVAL);
    EXPECT_EQ(irq_domain_xlate_onecell(domain, nullptr, cells, 0, &hw, &type), -EINVAL);
}

TEST_F(DomainTest, simple_domain_preassociates_its_range)
{
    // Hardware numbers 0 to 3 are tied to 600 to 603 when the domain is made, without any mapping
    // call.
    irq_map_domain *simple = irq_domain_add_simple(nullptr, 4, 600, &two_cell_ops, nullptr);
    ASSERT_NE(simple, nullptr);
    for (unsigned int i = 0; i < 4; i++)
        EXPECT_EQ(irq_find_mapping(simple, i), 600 + i);
    // These numbers never went through map_spec, so TearDown does not know them.
    for (unsigned int i = 0; i < 4; i++)
        irq_dispose_mapping(600 + i);
    irq_domain_remove(simple);
}

// The array past the map's size reads 0 whatever is mapped or disposed.
TEST_F(DomainTest, padded_linear_map_reads_zero_past_its_size)
{
    irq_map_domain *padded = irq_domain_add_linear_padded(nullptr, 8, 64, &two_cell_ops, nullptr);
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->revmap_size, 8u);
    // The limit follows the map size of 8 and not the padded length of 64, which is what keeps the
    // padding from being filled.
    EXPECT_EQ(padded->hwirq_max, 8u);
    // The first and last valid entries, where a wrong bound would show.
    unsigned int low = irq_create_mapping(padded, 0), high = irq_create_mapping(padded, 7);
    ASSERT_NE(low, 0u);
    ASSERT_NE(high, 0u);
    EXPECT_EQ(padded->linear_revmap[0], low);
    EXPECT_EQ(padded->linear_revmap[7], high);
    EXPECT_EQ(irq_create_mapping(padded, 8), 0u); // past the map: refused
    for (unsigned int hw = 8; hw < 64; hw++)
        EXPECT_EQ(padded->linear_revmap[hw], 0u) << hw;
    irq_dispose_mapping(high);
    // Disposing writes 0 back, so a reader of the array sees the entry as unmapped.
    EXPECT_EQ(padded->linear_revmap[7], 0u);
    irq_dispose_mapping(low);
    irq_domain_remove(padded);
}

} // namespace
