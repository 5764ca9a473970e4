// Stand-in for the transmit queues' byte-queue limits over the queue's
// limit record: past the limit the stack stops feeding the queue, and
// completion lets it go again.
#include <net/dev_bql_standin.h>
#include <net/dev_path.h>
#include <morvu/netdevice.h>

void netdev_tx_sent_queue(netdev_queue *txq, unsigned int bytes)
{
    dql_queued(&txq->dql, bytes);
    if (dql_avail(&txq->dql) >= 0)
        return;
    __atomic_fetch_or(&txq->state, 1ul << __QUEUE_STATE_STACK_XOFF, __ATOMIC_RELAXED);
    // Completion may have run between the two: look again.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (dql_avail(&txq->dql) >= 0)
        __atomic_fetch_and(&txq->state, ~(1ul << __QUEUE_STATE_STACK_XOFF), __ATOMIC_RELAXED);
}

void netdev_tx_completed_queue(netdev_queue *txq, unsigned int, unsigned int bytes)
{
    if (!bytes)
        return;
    dql_completed(&txq->dql, bytes);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (dql_avail(&txq->dql) < 0)
        return;
    if (__atomic_fetch_and(&txq->state, ~(1ul << __QUEUE_STATE_STACK_XOFF), __ATOMIC_ACQ_REL) &
        (1ul << __QUEUE_STATE_STACK_XOFF))
        netif_schedule_queue(txq);
}

void netdev_tx_reset_queue(netdev_queue *txq)
{
    __atomic_fetch_and(&txq->state, ~(1ul << __QUEUE_STATE_STACK_XOFF), __ATOMIC_RELAXED);
    dql_reset(&txq->dql);
}
