/* POSIX message queues through the C library: open, attributes, priorities,
   a timed receive running out, and notification by signal and by thread
   (the C library's own netlink socket carries the notice to its thread). */
#include "check.h"
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

/* One queue serves the whole run, and most steps depend on the one before having drained it. The
   signal handler and the thread function only store a value in a volatile variable, which main
   polls in a bounded loop. CHECK counts each miss and main returns that count. */
static volatile sig_atomic_t got;
static void on_usr1(int sig) { got = sig; }
static volatile int thread_value;
static void thread_fn(union sigval v) { thread_value = v.sival_int; }

int main(void)
{
    /* O_CREAT without O_EXCL would open a queue left by an earlier run, with its old limits and
       messages. */
    mq_unlink("/ipcmusl");
    struct mq_attr attr = {.mq_maxmsg = 4, .mq_msgsize = 32};
    mqd_t q = mq_open("/ipcmusl", O_CREAT | O_RDWR, 0600, &attr);
    CHECK("mq_open creates a queue", q != (mqd_t)-1);
    struct mq_attr now;
    CHECK("mq_getattr reads its limits", mq_getattr(q, &now) == 0 && now.mq_maxmsg == 4 && now.mq_msgsize == 32);
    /* The lengths count the terminating NUL, so "high" is 5 bytes and the received text can go to
       strcmp. */
    CHECK("three sends", mq_send(q, "low", 4, 1) == 0 && mq_send(q, "high", 5, 9) == 0 && mq_send(q, "mid", 4, 5) == 0);
    char buf[32];
    unsigned prio = 0;
    CHECK("the highest priority first", mq_receive(q, buf, sizeof(buf), &prio) == 5 && prio == 9 && !strcmp(buf, "high"));
    CHECK("then the next", mq_receive(q, buf, sizeof(buf), &prio) == 4 && prio == 5);
    CHECK("then the last", mq_receive(q, buf, sizeof(buf), &prio) == 4 && prio == 1);
    struct mq_attr nb = {.mq_flags = O_NONBLOCK}, old;
    CHECK("mq_setattr sets O_NONBLOCK", mq_setattr(q, &nb, &old) == 0 && !(old.mq_flags & O_NONBLOCK));
    errno = 0;
    CHECK("an empty non-blocking queue gives EAGAIN", mq_receive(q, buf, sizeof(buf), NULL) < 0 && errno == EAGAIN);
    /* Back to blocking mode, or the timed receive would fail with EAGAIN at once. */
    nb.mq_flags = 0;
    mq_setattr(q, &nb, NULL);
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += 200 * 1000 * 1000;
    /* The deadline is an absolute time whose nanoseconds must stay below one second: 900000000 +
       200000000 becomes one more second and 100000000. */
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000;
    }
    errno = 0;
    CHECK("mq_timedreceive gives ETIMEDOUT", mq_timedreceive(q, buf, sizeof(buf), NULL, &t) < 0 && errno == ETIMEDOUT);
    signal(SIGUSR1, on_usr1);
    struct sigevent ev = {.sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGUSR1};
    CHECK("mq_notify with SIGEV_SIGNAL", mq_notify(q, &ev) == 0);
    mq_send(q, "wake", 5, 0);
    for (int i = 0; i < 100 && !got; i++)
        usleep(10000);
    CHECK("the first message to an empty queue signals", got == SIGUSR1);
    /* Notices come only when a message reaches an empty queue, so "wake" has to leave before the
       next registration can fire. */
    CHECK("the queue emptied again", mq_receive(q, buf, sizeof(buf), NULL) == 5);
    struct sigevent th = {.sigev_notify = SIGEV_THREAD, .sigev_notify_function = thread_fn,
                          .sigev_value = {.sival_int = 4321}};
    CHECK("mq_notify with SIGEV_THREAD", mq_notify(q, &th) == 0);
    mq_send(q, "tick", 5, 0);
    for (int i = 0; i < 100 && !thread_value; i++)
        usleep(10000);
    CHECK("a send runs the function with the value within a second", thread_value == 4321);
    CHECK("mq_close", mq_close(q) == 0);
    CHECK("mq_unlink", mq_unlink("/ipcmusl") == 0);
    return failures;
}
