// blackhole: drops everything it is given, counting each drop itself so
// that ancestors do not count it again.
#include <net/sch_generic.h>

static int blackhole_enqueue(skbuff *skb, Qdisc *q, skbuff **to_free)
{
    (void)qdisc_drop(skb, q, to_free);
    return XMIT_SUCCESS | XMIT_BYPASS_FLAG;
}

static skbuff *blackhole_dequeue(Qdisc *) { return nullptr; }

constinit qdisc_kind_ops blackhole_qdisc_ops = {
    .id = "blackhole",
    .priv_size = 0,
    .enqueue = blackhole_enqueue,
    .dequeue = blackhole_dequeue,
    .peek = blackhole_dequeue,
};
