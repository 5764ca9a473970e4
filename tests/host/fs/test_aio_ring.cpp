// The completion ring's arithmetic: events waiting between a head user space
// may have written anything into and the kernel's tail, the runs copied out
// across the ring's end and page ends, and the request-block checks.
#include <gtest/gtest.h>
#include <cerrno>
#include <morvu/aio.h>

TEST(aio_ring, events_waiting_wrap_at_the_ring_size)
{
    const struct {
        unsigned head, tail, nr, avail;
    } cases[] = {
        {0, 0, 128, 0},      {0, 5, 128, 5},       {5, 5, 128, 0},   {127, 0, 128, 1},
        {120, 8, 128, 16},   {8, 120, 128, 112},   {1, 0, 128, 127}, // full: one slot short
        {128 + 3, 3, 128, 0}, {0xffffffffu, 0, 128, 1}, // a head past nr taken modulo nr
        {0, 300, 300, 0},    {299, 1, 300, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(aio_ring_avail(c.head, c.tail, c.nr), c.avail) << c.head << " " << c.tail << " " << c.nr;
}

TEST(aio_ring, runs_stop_at_tail_ring_end_page_end_and_wanted)
{
    // Slot i sits at (i + 1) on the pages: the header takes slot 0 of page 0.
    constexpr unsigned per = AIO_EVENTS_PER_PAGE;
    ASSERT_EQ(per, 128u);
    const struct {
        unsigned head, tail, nr;
        unsigned long wanted;
        unsigned run;
    } cases[] = {
        {0, 0, 512, 100, 0},           // empty
        {0, 10, 512, 100, 10},         // to the tail
        {0, 10, 512, 4, 4},            // to what was asked
        {0, 200, 512, 1000, per - 1},  // page 0 holds the header and 127 events
        {per - 1, 400, 512, 1000, per}, // page 1 holds a whole page of them
        {500, 20, 512, 1000, 11},      // to the end of page 3
        {511, 20, 512, 1000, 1},       // the ring's last event opens page 4
        {290, 5, 300, 1000, 10},       // to the ring's end before wrapping
    };
    for (const auto &c : cases)
        EXPECT_EQ(aio_ring_next_run(c.head, c.tail, c.nr, c.wanted), c.run) << c.head << " " << c.tail;
}

TEST(aio_ring, runs_cover_every_waiting_event_once_in_order)
{
    // Walk the way the copy-out does, for every head and tail of a small
    // ring spread over three pages.
    constexpr unsigned nr = 300;
    for (unsigned head = 0; head < nr; head += 7)
        for (unsigned tail = 0; tail < nr; tail += 11) {
            unsigned h = head, seen = 0;
            while (unsigned run = aio_ring_next_run(h, tail, nr, ~0ul)) {
                unsigned pg0, i0, pg1, i1;
                aio_ring_slot(h, &pg0, &i0);
                aio_ring_slot(h + run - 1, &pg1, &i1);
                ASSERT_EQ(pg0, pg1) << "a run crosses a page";
                seen += run;
                h = (h + run) % nr;
                ASSERT_LE(seen, nr);
            }
            EXPECT_EQ(h, tail);
            EXPECT_EQ(seen, aio_ring_avail(head, tail, nr));
        }
}

TEST(aio_ring, request_block_checks)
{
    iocb_record ok{};
    ok.aio_buf = 0x10000000;
    ok.aio_nbytes = 4096;
    EXPECT_EQ(aio_iocb_check(&ok), 0);
    const struct {
        const char *what;
        void (*edit)(iocb_record &);
    } bad[] = {
        {"reserved field", [](iocb_record &r) { r.aio_reserved2 = 1; }},
        {"buffer past 32 bits", [](iocb_record &r) { r.aio_buf = 0x100000000ull; }},
        {"count past 32 bits", [](iocb_record &r) { r.aio_nbytes = 0x100000000ull; }},
        {"negative count", [](iocb_record &r) { r.aio_nbytes = 0x80000000u; }},
    };
    for (const auto &b : bad) {
        iocb_record r = ok;
        b.edit(r);
        EXPECT_EQ(aio_iocb_check(&r), -EINVAL) << b.what;
    }
    iocb_record big = ok;
    big.aio_nbytes = 0x7fffffff;
    EXPECT_EQ(aio_iocb_check(&big), 0);
}
