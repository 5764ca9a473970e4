// CPU-to-hardware-queue maps. One CPU here: every map has one entry.
#include <morvu/blk-mq.h>
#include "blk.h"

int blk_mq_map_queues(cpu_queue_map *map)
{
    for (unsigned cpu = 0; cpu < blk_nr_cpus; cpu++)
        map->mq_map[cpu] = map->queue_offset + cpu % map->nr_queues;
    return 0;
}

// Without per-vector interrupt affinity every vector's set is all CPUs,
// so the last queue wins each CPU.
int blk_mq_pci_map_queues(cpu_queue_map *map, pci_dev *, int)
{
    for (unsigned q = 0; q < map->nr_queues; q++)
        for (unsigned cpu = 0; cpu < blk_nr_cpus; cpu++)
            map->mq_map[cpu] = map->queue_offset + q;
    return 0;
}

int hw_queue_to_node(const cpu_queue_map *map, unsigned index)
{
    return map->mq_map && map->mq_map[0] == index ? 0 : -1;
}
