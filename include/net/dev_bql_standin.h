// Stand-in for the byte-queue-limit hooks of transmit queues until their
// owner exists: drivers report bytes queued and completed, and the queue is
// held by the stack while the limit is exceeded.
#pragma once
#include <morvu/types.h>

struct netdev_queue;

void netdev_tx_sent_queue(netdev_queue *txq, unsigned int bytes);
void netdev_tx_completed_queue(netdev_queue *txq, unsigned int pkts, unsigned int bytes);
void netdev_tx_reset_queue(netdev_queue *txq);
