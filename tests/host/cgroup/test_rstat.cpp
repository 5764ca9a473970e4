// Recursive statistics on hand-built trees of depth 1 to 4: updates link
// only the updated chain, a flush visits children before parents and skips
// groups never updated, and totals add up at every level.
#include "cgroup_fixture.h"
#include <string>
#include <morvu/cputime.h>

namespace {

// Collects the order of flush callbacks as text: a fake subsystem's callback appends the letter of
// the cgroup it is called for. grow() makes a cgroup with such a probe attached; the tests account
// CPU time, flush from a chosen level and compare letters and totals. The string keeps growing, so
// it is cleared before a flush whose visits are compared. The root has no probe and does not show
// up in it.
std::string visits;

struct probe_state {
    // Must stay the first member, because probe_flush casts the state's address back to the probe.
    cgroup_controller_state css;
    char name;
};

void probe_flush(cgroup_controller_state *css, int) { visits += reinterpret_cast<probe_state *>(css)->name; }

class CgroupRstat : public CgroupTree {
protected:
    cgroup_subsys probe_ss{};
    probe_state probes[MAX];
    cgroup *chain[5] = {};

    void SetUp() override
    {
        CgroupTree::SetUp();
        probe_ss.css_rstat_flush = probe_flush;
        visits.clear();
        ASSERT_EQ(cgroup_rstat_setup(root()), 0);
    }
    void TearDown() override
    {
        for (int i = 0; i < used; i++)
            cgroup_rstat_teardown(&nodes[i]);
        cgroup_rstat_teardown(root());
        CgroupTree::TearDown();
    }
    cgroup *grow(cgroup *parent, char name)
    {
        cgroup *c = child(parent);
        EXPECT_EQ(cgroup_rstat_setup(c), 0);
        // The node's index also picks the probe, so each cgroup keeps its own for as long as it is
        // linked.
        probe_state *p = &probes[c - nodes];
        p->css = {};
        p->css.ss = &probe_ss;
        p->css.cgrp = c;
        p->name = name;
        // Being on this list is what gets the probe's callback called when the cgroup is flushed.
        list_add_tail(&p->css.rstat_node, &c->rstat_css_list);
        return c;
    }
};

TEST_F(CgroupRstat, flush_visits_updated_chains_children_first_at_every_depth)
{
    // The tree is not reset between rounds. The four rounds use 2 + 3 + 4 + 5 = 14 nodes, which
    // MAX must cover, and the root's total grows by 1000 each time.
    for (int depth = 1; depth <= 4; depth++) {
        SCOPED_TRACE(depth);
        visits.clear();
        // A chain of the given depth below the root and an idle sibling at the top.
        cgroup *parent = root();
        for (int l = 0; l < depth; l++)
            parent = chain[l] = grow(parent, static_cast<char>('1' + l));
        cgroup *idle = grow(root(), 'x');
        cgroup_cputime_account(chain[depth - 1], 1000);
        cgroup_cputime_account_field(chain[depth - 1], CPUTIME_USER, 300);
        cgroup_cputime_account_field(chain[depth - 1], CPUTIME_SOFTIRQ, 200);
        // Idle time must land in neither sum: utime stays 300 and stime stays at the 200 of
        // softirq.
        cgroup_cputime_account_field(chain[depth - 1], CPUTIME_IDLE, 999);
        cgroup_rstat_flush_all(root());
        std::string want;
        // Builds the names backwards, so depth 3 expects "321".
        for (int l = depth - 1; l >= 0; l--)
            want += static_cast<char>('1' + l);
        EXPECT_EQ(visits, want) << "leaf first, the idle group never";
        for (int l = 0; l < depth; l++) {
            EXPECT_EQ(chain[l]->bstat.sum_exec_runtime, 1000u);
            EXPECT_EQ(chain[l]->bstat.utime, 300u);
            EXPECT_EQ(chain[l]->bstat.stime, 200u);
        }
        EXPECT_EQ(root()->bstat.sum_exec_runtime, 1000u * static_cast<unsigned>(depth)) << "one more chain each round";
        EXPECT_EQ(idle->bstat.sum_exec_runtime, 0u);
        visits.clear();
        cgroup_rstat_flush_all(root());
        EXPECT_EQ(visits, "") << "nothing updated since";
    }
}

TEST_F(CgroupRstat, siblings_and_a_partial_flush)
{
    cgroup *a = grow(root(), 'a');
    cgroup *b = grow(a, 'b');
    cgroup *c = grow(a, 'c');
    cgroup *d = grow(root(), 'd');
    cgroup_cputime_account(b, 10);
    cgroup_cputime_account(c, 20);
    cgroup_cputime_account(d, 40);
    cgroup_cputime_account(b, 5); // already linked: no second link
    cgroup_rstat_flush_all(a);
    EXPECT_EQ(visits, "cba") << "the last updated child first, the parent after both";
    EXPECT_EQ(a->bstat.sum_exec_runtime, 35u);
    EXPECT_EQ(d->bstat.sum_exec_runtime, 0u) << "outside the flushed subtree";
    visits.clear();
    // a is not visited again, yet its 35 is in the root's total: 35 + 40 = 75.
    cgroup_rstat_flush_all(root());
    EXPECT_EQ(visits, "d");
    EXPECT_EQ(root()->bstat.sum_exec_runtime, 75u);
    cgroup_cputime_account(root(), 7);
    EXPECT_EQ(root()->rstat_cpu->updated_next, nullptr) << "the root is never linked";
}

} // namespace
