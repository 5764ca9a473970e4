// Round-robin over the nodes of a mask.
#include <morvu/nodemask.h>
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/bitmap.h>

int __next_node_in(int node, const nodemask_t *srcp)
{
    unsigned long ret = find_next_bit(srcp->bits, MAX_NUMNODES, (unsigned long)node + 1);
    if (ret >= MAX_NUMNODES)
        ret = find_first_bit(srcp->bits, MAX_NUMNODES);
    return (int)ret;
}
