// Stand-in for the tree's firmware-node operations: the table exists so that
// handles of tree nodes can be told apart; its slots come with the property
// interface.
#include <morvu/of.h>

constinit const fwnode_operations of_fwnode_ops = {};
