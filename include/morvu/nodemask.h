// Node-mask walks; this system has one memory node.
#pragma once

struct nodemask_t;

// The next set node after node, wrapping to the first.
int __next_node_in(int node, const nodemask_t *srcp);
