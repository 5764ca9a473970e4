// The discipline registry, switching a terminal's discipline, the null
// discipline, and the discipline lock's count arithmetic.
#include "support/tty_fixture.h"
#include <morvu/seq_file.h>
#include <morvu/module.h>
#include "seam/seam_umh.h"
#include <string.h>

// Drives the line-discipline layer through a fake line and checks both the returned code and the
// discipline left in place. Each fixture test gets its own fake line, but the registry is shared
// by all of them, so a test that registers a discipline in slot 28 or 29 unregisters it before it
// ends. A discipline has to be switched away from before its slot can be given back. The semaphore
// test needs no line and works on a local lock. The flag declared here is shared with the seam
// layer, and the test that lowers it raises it again.
extern bool seam_capable;

namespace {

class LdiscTest : public ::testing::Test {
protected:
    fake_line *l = nullptr;
    void SetUp() override { l = fake_line_new(); }
    void TearDown() override { fake_line_free(l); }
};

// The error code differs from the layer's own refusals in these tests, so seeing it come back from
// tty_set_ldisc shows that the discipline's open was reached.
int failing_open(tty_struct *) { return -ENOSPC; }
// Shared by counting_open and its test, which zeroes it just before the first switch.
int opens;
int counting_open(tty_struct *)
{
    opens++;
    return 0;
}

TEST_F(LdiscTest, registry_bounds_and_busy_slots)
{
    static tty_ldisc_ops spare = {.magic = TTY_LDISC_MAGIC_VALUE, .name = "spare", .num = 0, .flags = 0};
    // 30 and -1 lie just outside the range and 29 is the highest slot accepted.
    EXPECT_EQ(tty_register_ldisc(30, &spare), -EINVAL);
    EXPECT_EQ(tty_register_ldisc(-1, &spare), -EINVAL);
    EXPECT_EQ(tty_register_ldisc(29, &spare), 0);
    // Registration writes the slot into the caller's object: num starts at 0 and reads 29
    // afterwards.
    EXPECT_EQ(spare.num, 29);
    EXPECT_EQ(tty_unregister_ldisc(29), 0);
    // N_TTY is in use by the fake line: it can be neither replaced nor
    // unregistered, and its count survives.
    tty_ldisc_ops *ntty = l->tty.ldisc->ops;
    int refs = ntty->refcount;
    EXPECT_EQ(tty_register_ldisc(N_TTY, &spare), -EBUSY);
    EXPECT_EQ(tty_unregister_ldisc(N_TTY), -EBUSY);
    EXPECT_EQ(ntty->refcount, refs);
    EXPECT_EQ(l->tty.ldisc->ops, ntty);
}

TEST_F(LdiscTest, proc_listing_shows_built_in_disciplines)
{
    char buf[256] = {};
    seq_file m;
    m.buf = buf;
    m.size = sizeof(buf);
    EXPECT_EQ(ldiscs_proc_show(&m, nullptr), 0);
    // The whole text is compared, so a discipline left registered by another test would add a row
    // and fail here.
    EXPECT_EQ(std::string(buf, m.count), "n_tty       0\nn_null     27\n");
}

TEST_F(LdiscTest, switching_to_null_discipline_and_back)
{
    EXPECT_EQ(tty_set_ldisc(&l->tty, N_NULL), 0);
    EXPECT_EQ(l->tty.termios.c_line, N_NULL);
    u8 b[4];
    void *cookie = nullptr;
    EXPECT_EQ(l->tty.ldisc->ops->read(&l->tty, nullptr, b, 4, &cookie, 0), -EOPNOTSUPP);
    EXPECT_EQ(l->tty.ldisc->ops->write(&l->tty, nullptr, b, 4), -EOPNOTSUPP);
    EXPECT_EQ(tty_set_ldisc(&l->tty, N_TTY), 0);
    EXPECT_EQ(l->tty.termios.c_line, N_TTY);
    // The returned discipline must work, not merely be installed: the three bytes of "ok\n" come
    // back although ten were asked for.
    fake_receive(l, "ok\n");
    std::string got;
    EXPECT_EQ(fake_read(l, &got, 10), 3);
}

TEST_F(LdiscTest, setting_current_discipline_does_not_reopen)
{
    static tty_ldisc_ops counting = {.magic = TTY_LDISC_MAGIC_VALUE, .name = "count", .num = 0, .flags = 0};
    counting.open = counting_open;
    ASSERT_EQ(tty_register_ldisc(28, &counting), 0);
    opens = 0;
    EXPECT_EQ(tty_set_ldisc(&l->tty, 28), 0);
    // The second call finds slot 28 already current and succeeds without calling open, so the
    // counter stays at 1.
    EXPECT_EQ(tty_set_ldisc(&l->tty, 28), 0);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(tty_set_ldisc(&l->tty, N_TTY), 0);
    EXPECT_EQ(tty_unregister_ldisc(28), 0);
}

TEST_F(LdiscTest, failing_open_falls_back_to_old_discipline)
{
    static tty_ldisc_ops bad = {.magic = TTY_LDISC_MAGIC_VALUE, .name = "bad", .num = 0, .flags = 0};
    bad.open = failing_open;
    ASSERT_EQ(tty_register_ldisc(28, &bad), 0);
    EXPECT_EQ(tty_set_ldisc(&l->tty, 28), -ENOSPC);
    ASSERT_NE(l->tty.ldisc, nullptr);
    EXPECT_EQ(l->tty.ldisc->ops->num, N_TTY);
    EXPECT_EQ(l->tty.termios.c_line, N_TTY);
    EXPECT_EQ(tty_unregister_ldisc(28), 0);
}

TEST_F(LdiscTest, refused_switches_keep_the_discipline)
{
    // The instance is kept, which is a stricter check than comparing discipline numbers at the
    // end.
    ldisc_instance *before = l->tty.ldisc;
    EXPECT_EQ(tty_set_ldisc(&l->tty, 30), -EINVAL);
    // Unregistered number: without CAP_SYS_MODULE and with autoload off
    // no module is asked for.
    int requests = seam_kmod_requests;
    seam_capable = false;
    EXPECT_EQ(tty_set_ldisc(&l->tty, 5), -EPERM);
    seam_capable = true;
    EXPECT_EQ(seam_kmod_requests, requests);
    // With the capability back, the same unregistered number gives -EINVAL, so the -EPERM above
    // came from the capability alone.
    EXPECT_EQ(tty_set_ldisc(&l->tty, 5), -EINVAL);
    tty_flag_set(&l->tty, TTY_FLAG_HUNG_UP);
    // N_NULL is otherwise a valid target, so the hung-up flag is what produces -EIO.
    EXPECT_EQ(tty_set_ldisc(&l->tty, N_NULL), -EIO);
    tty_flag_clear(&l->tty, TTY_FLAG_HUNG_UP);
    EXPECT_EQ(l->tty.ldisc, before);
}

TEST(LdiscSemTest, count_arithmetic_of_readers_and_writers)
{
    ldisc_semaphore sem;
    ldisc_sem_init(&sem);
    // The semaphore calls return 1 for success and 0 for failure. Each reader adds 1 to the count;
    // a writer holds it at LDSEM_WRITE_BIAS.
    EXPECT_EQ(ldisc_sem_down_read(&sem, 0), 1);
    EXPECT_EQ(ldisc_sem_read_trylock(&sem), 1);
    EXPECT_EQ(sem.count, 2);
    // A writer cannot get in past readers; a timeout of 0 queues and fails
    // at once and leaves the count as it was.
    EXPECT_EQ(ldisc_sem_down_write(&sem, 0), 0);
    EXPECT_EQ(sem.count, 2);
    ldisc_sem_up_read(&sem);
    ldisc_sem_up_read(&sem);
    EXPECT_EQ(sem.count, 0);
    EXPECT_EQ(ldisc_sem_down_write(&sem, 0), 1);
    EXPECT_EQ(sem.count, LDSEM_WRITE_BIAS);
    EXPECT_EQ(ldisc_sem_read_trylock(&sem), 0);
    EXPECT_EQ(ldisc_sem_down_read(&sem, 0), 0);
    EXPECT_EQ(sem.count, LDSEM_WRITE_BIAS);
    // A reader that timed out must have taken itself off the wait list as well as undone its
    // count.
    EXPECT_TRUE(list_empty(&sem.read_wait));
    ldisc_sem_up_write(&sem);
    EXPECT_EQ(sem.count, 0);
}

TEST_F(LdiscTest, writer_holding_lock_makes_references_fail)
{
    // Here 0 means success, the reverse of the semaphore calls above.
    ASSERT_EQ(tty_ldisc_halt_lock(&l->tty, 0), 0);
    EXPECT_EQ(tty_ldisc_ref(&l->tty), nullptr);
    EXPECT_TRUE(tty_flag(&l->tty, TTY_FLAG_LDISC_HALTED));
    tty_ldisc_halt_unlock(&l->tty);
    ldisc_instance *ld = tty_ldisc_ref(&l->tty);
    ASSERT_NE(ld, nullptr);
    tty_ldisc_deref(ld);
    EXPECT_FALSE(tty_flag(&l->tty, TTY_FLAG_LDISC_CHANGING));
}

} // namespace
