// A small default-hierarchy tree built by hand, without kernfs: the walks,
// masks, predicates and bundle code run on real records. The default root
// is saved and restored around each test.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include <morvu/cgroup.h>
#include <morvu/errno.h>
#include <morvu/string.h>

class CgroupTree : public ::testing::Test {
protected:
    static constexpr int MAX = 16;
    cgroup nodes[MAX];
    u64 ids[MAX][8];
    int used = 0;
    unsigned char saved_root[sizeof(cgroup_hierarchy_root)];
    u16 saved_masks[3];

    void SetUp() override
    {
        memcpy(saved_root, static_cast<void *>(&cgrp_dfl_root), sizeof(cgrp_dfl_root));
        saved_masks[0] = cgrp_dfl_inhibit_mask;
        saved_masks[1] = cgrp_dfl_implicit_mask;
        saved_masks[2] = cgrp_dfl_threaded_mask;
        memset(static_cast<void *>(&cgrp_dfl_root.cgrp), 0, sizeof(cgrp_dfl_root.cgrp));
        cgroup_root_init(&cgrp_dfl_root, 0);
        cgroup *r = root();
        r->self.flags |= CSS_UNCOUNTED;
        cgrp_dfl_root.cgrp_ancestor_id_storage = 1;
        r->ancestor_ids = &cgrp_dfl_root.cgrp_ancestor_id_storage;
        r->self.serial_nr = 1;
    }
    void TearDown() override
    {
        memcpy(static_cast<void *>(&cgrp_dfl_root), saved_root, sizeof(cgrp_dfl_root));
        cgrp_dfl_inhibit_mask = saved_masks[0];
        cgrp_dfl_implicit_mask = saved_masks[1];
        cgrp_dfl_threaded_mask = saved_masks[2];
    }

    cgroup *root() { return &cgrp_dfl_root.cgrp; }

    // A child of parent, online, with the next serial number and id.
    cgroup *child(cgroup *parent)
    {
        int i = used++;
        cgroup *c = &nodes[i];
        memset(static_cast<void *>(c), 0, sizeof(*c));
        c->root = parent->root;
        cgroup_init_housekeeping(c);
        c->self.flags |= CSS_UNCOUNTED;
        c->self.parent = &parent->self;
        c->level = parent->level + 1;
        c->ancestor_ids = ids[i];
        for (int l = 0; l <= parent->level; l++)
            ids[i][l] = parent->ancestor_ids[l];
        ids[i][c->level] = 100 + static_cast<u64>(i);
        c->self.serial_nr = 10 + static_cast<u64>(i);
        list_add_tail(&c->self.sibling, &parent->self.children);
        return c;
    }

    void make_threaded(cgroup *c, cgroup *dom) { c->dom_cgrp = dom; }
};
