/* Polled direct reads of a test disk whose driver answers "try again" at
 * some sectors: each read goes through a busy-poll ring on its own and
 * prints "again: sector N flags F res R cqes C data D", where C counts the
 * completions the read posted (one is right) and D is "ok" when the buffer
 * holds the disk image's bytes for that sector, "-" for a failed read.
 * The image's byte at offset o is ((o >> 9) * 31 + o) & 0xff. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <linux/fs.h>
#include "liburing.h"

enum { LEN = 4096 };

static const char *data_check(const unsigned char *buf, unsigned long long sector)
{
    for (unsigned i = 0; i < LEN; i++) {
        unsigned long long o = sector * 512 + i;
        if (buf[i] != (unsigned char)(((o >> 9) * 31 + o) & 0xff))
            return "bad";
    }
    return "ok";
}

static int one_read(struct io_uring *ring, int fd, unsigned char *buf, unsigned long long sector, int flags)
{
    memset(buf, 0xee, LEN);
    struct io_uring_sqe *sqe = io_uring_get_sqe(ring);
    if (!sqe)
        return -1;
    io_uring_prep_read(sqe, fd, buf, LEN, sector * 512);
    sqe->rw_flags = flags;
    if (io_uring_submit(ring) != 1)
        return -1;
    struct io_uring_cqe *cqe;
    int ret = io_uring_wait_cqe(ring, &cqe);
    if (ret < 0)
        return -1;
    int res = cqe->res;
    io_uring_cqe_seen(ring, cqe);
    int cqes = 1;
    /* A second completion for the same read would already be posted:
     * the reaping that found the first had reaped the whole list. */
    while (io_uring_peek_cqe(ring, &cqe) == 0) {
        cqes++;
        io_uring_cqe_seen(ring, cqe);
    }
    printf("again: sector %llu flags %d res %d cqes %d data %s\n", sector, flags, res, cqes,
           res == LEN ? data_check(buf, sector) : "-");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: again DEVICE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_DIRECT);
    if (fd < 0) {
        perror("again: open");
        return 1;
    }
    struct io_uring ring;
    int ret = io_uring_queue_init(4, &ring, IORING_SETUP_IOPOLL);
    if (ret) {
        printf("again: ring set-up %d\n", ret);
        return 1;
    }
    void *mem;
    if (posix_memalign(&mem, 4096, LEN))
        return 1;
    unsigned char *buf = mem;
    /* Answered once: issued again, read whole. */
    if (one_read(&ring, fd, buf, 8, 0))
        return 1;
    /* Answered once, but the caller said not to wait: no second issue. */
    if (one_read(&ring, fd, buf, 24, RWF_NOWAIT))
        return 1;
    /* Answered twice: issued again once, the second answer is the result. */
    if (one_read(&ring, fd, buf, 16, 0))
        return 1;
    io_uring_queue_exit(&ring);
    close(fd);
    printf("again: done\n");
    return 0;
}
