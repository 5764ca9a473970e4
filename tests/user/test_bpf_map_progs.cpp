// Programs built for the BPF target that use maps through their helpers,
// loaded as socket filters with each map's descriptor put into its loads
// and run through bpf(2) test runs: a hash lookup, update and delete, a
// queue's push, peek and pop, and ring-buffer reserve, submit, discard,
// output and query; what they did is read back through the map commands.
#include "bpf_maps_progs.h"
#include "bpf/loader.h"

using namespace bpfu;

namespace {

unsigned char frame[60];

// The program's result, or the error of the run.
long run(long fd)
{
    clear();
    put32(0, (unsigned)fd);
    put32(8, sizeof frame);
    put64(16, (unsigned long)frame);
    put32(32, 1);
    const long r = bpf(10);
    return r ? r : (long)(int)get32(4);
}

#define LOAD(name, maps) BPF_LOAD(1, 0, name, maps)

} // namespace

int main(int, char **, char **)
{
    for (unsigned i = 0; i < sizeof frame; i++)
        frame[i] = (unsigned char)i;
    const long counts = map_create(1, 4, 8, 4), fifo = map_create(22, 0, 4, 4), events = map_create(27, 0, 0, 4096);
    CHECK("the hash, queue and ring buffer maps", counts >= 0 && fifo >= 0 && events >= 0);
    const named_map maps[] = {{"counts", counts}, {"fifo", fifo}, {"events", events}};

    const long count = LOAD(maps_count, maps), del = LOAD(maps_delete, maps);
    CHECK("the counting and deleting programs load", count >= 0 && del >= 0);
    CHECK_EQ("a first run adds the key", run(count), 100);
    CHECK_EQ("a second run finds it and counts on", run(count), 2);
    CHECK_EQ("and a third", run(count), 3);
    unsigned key = 7;
    unsigned long long value = 0;
    CHECK_EQ("the system call sees the count", elem(1, counts, &key, &value), 0);
    CHECK_EQ("of 3", (long)value, 3);
    CHECK_EQ("the program deletes the key", run(del), 0);
    CHECK_EQ("a second delete finds nothing", run(del), -ENOENT);
    CHECK_EQ("the key is gone", elem(1, counts, &key, &value), -ENOENT);

    const long queue = LOAD(maps_queue, maps);
    CHECK("the queue program loads", queue >= 0);
    CHECK_EQ("push 5 and 9, peek 5, pop 5", run(queue), 5 * 16 + 5);
    unsigned left = 0;
    CHECK_EQ("the system call pops what is left", elem(21, fifo, nullptr, &left), 0);
    CHECK_EQ("9", (long)left, 9);
    CHECK_EQ("and then nothing", elem(21, fifo, nullptr, &left), -ENOENT);

    const long ring = LOAD(maps_ring, maps);
    CHECK("the ring-buffer program loads", ring >= 0);
    // 16 bytes each: the submitted record, the discarded one, the output.
    CHECK_EQ("three records wait for the consumer", run(ring), 48);

    const long fds[] = {count, del, queue, ring, counts, fifo, events};
    for (long fd : fds)
        if (fd >= 0)
            sys_close((int)fd);
    return 0;
}
