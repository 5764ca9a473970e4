// What the block cgroup files need from the group code.
#pragma once
#include <morvu/blk-cgroup.h>

const blkcg_policy *blkcg_policy_lookup(int id);
void blkcg_policy_lock();
void blkcg_policy_unlock();
// A group record for a configuration write (may sleep); not linked.
blkg *blkg_new_for_conf(request_queue *q, blkcg *cg);
void blkg_free_unused(blkg *g);
// Queue lock held, interrupts masked; consumes new_g on every path.
blkg *blkg_insert_for_conf(blkcg *cg, request_queue *q, blkg *new_g);
