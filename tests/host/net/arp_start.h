// ARP's neighbour table for host tests and fuzz targets, made once whichever
// comes first: interface records take their ARP parameters from it.
#pragma once
#include <net/arp.h>
#include <morvu/workqueue.h>

inline void arp_host_table_start()
{
    static bool made;
    if (made)
        return;
    made = true;
    arp_tbl_setup();
    neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
    // The collector runs when a test calls it, not from the queue.
    cancel_delayed_work_sync(&arp_tbl.gc_work);
}
