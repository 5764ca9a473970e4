// Run-once sections: the body runs once, interrupts are restored on every
// path, and the site's key goes off from the work queue.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/once.h>
#include <morvu/irqflags.h>
#include <morvu/mutex.h>
#include <morvu/workqueue.h>

TEST(once, body_runs_once_and_the_key_goes_off_later)
{
    static bool done;
    static static_key key = STATIC_KEY_INIT_TRUE;
    int runs = 0;
    for (int i = 0; i < 3; i++) {
        unsigned long flags;
        if (static_key_enabled(&key) && __do_once_start(&done, &flags)) {
            EXPECT_TRUE(irqs_disabled());
            runs++;
            __do_once_done(&done, &key, &flags, nullptr);
        }
        EXPECT_FALSE(irqs_disabled());
    }
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(static_key_enabled(&key)) << "switched off only by the queued work";
    workqueue_standin_run();
    EXPECT_FALSE(static_key_enabled(&key));
}

TEST(once, slow_form_holds_the_mutex_for_the_body)
{
    static bool done;
    static static_key key = STATIC_KEY_INIT_TRUE;
    ASSERT_TRUE(__do_once_slow_start(&done));
    __do_once_slow_done(&done, &key, nullptr);
    EXPECT_FALSE(__do_once_slow_start(&done));
    // A second start would deadlock if the first had left the mutex held.
    EXPECT_FALSE(__do_once_slow_start(&done));
    workqueue_standin_run();
    EXPECT_FALSE(static_key_enabled(&key));
}
