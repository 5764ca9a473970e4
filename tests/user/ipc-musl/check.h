#define _GNU_SOURCE
/* A check line per case for the ipc-musl programs: "ok WHAT" or
   "FAIL WHAT (errno)"; the exit status counts the failures. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

static int failures;

#define CHECK(what, cond)                                                             \
    do {                                                                              \
        if (cond) {                                                                   \
            printf("  ok %s\n", what);                                                \
        } else {                                                                      \
            printf("  FAIL %s (%s)\n", what, strerror(errno));                        \
            failures++;                                                               \
        }                                                                             \
    } while (0)
