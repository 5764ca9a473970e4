/* Runs the ring library's test programs given on the command line, each in
 * the current directory with a time limit, and prints one line per program:
 * "== NAME rc=N" when it exited, "== NAME signal=N" when a signal ended it,
 * "== NAME timeout" when it was killed at the limit, and "== NAME stuck"
 * when even the kill did not end it (the next program still runs). The
 * output of a program that neither passed (0) nor skipped (77) follows its
 * line, cut at 2000 bytes. "-a FILE" hands each program FILE to work on
 * instead of a file of its own. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void nap_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Waits up to ms for pid; 1 with *status set when it ended. */
static int reap(pid_t pid, int *status, long ms)
{
    for (long waited = 0; waited <= ms; waited += 10) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return 1;
        if (r < 0)
            return 0;
        nap_ms(10);
    }
    return 0;
}

static void show_output(const char *path)
{
    char buf[2001];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n > 0) {
        buf[n] = 0;
        fputs(buf, stdout);
        if (buf[n - 1] != '\n')
            putchar('\n');
    }
}

int main(int argc, char **argv)
{
    long limit_ms = 60000;
    const char *arg = NULL;
    int first = 1;
    while (first + 1 < argc && argv[first][0] == '-') {
        if (strcmp(argv[first], "-t") == 0)
            limit_ms = atol(argv[first + 1]) * 1000;
        else if (strcmp(argv[first], "-a") == 0)
            arg = argv[first + 1];
        else
            break;
        first += 2;
    }
    for (int i = first; i < argc; i++) {
        const char *name = strrchr(argv[i], '/');
        name = name ? name + 1 : argv[i];
        char shown[256];
        snprintf(shown, sizeof(shown), "%s", name);
        char *dot = strrchr(shown, '.');
        if (dot && strcmp(dot, ".t") == 0)
            *dot = 0;
        const char *out = "/tmp/.uring-peer.out";
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) {
            printf("== %s fork failed\n", shown);
            continue;
        }
        if (pid == 0) {
            int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
            execl(argv[i], argv[i], arg, (char *)NULL);
            _exit(127);
        }
        int status = 0;
        if (reap(pid, &status, limit_ms)) {
            if (WIFEXITED(status)) {
                int rc = WEXITSTATUS(status);
                printf("== %s rc=%d\n", shown, rc);
                if (rc != 0 && rc != 77)
                    show_output(out);
            } else {
                printf("== %s signal=%d\n", shown, WTERMSIG(status));
                show_output(out);
            }
            continue;
        }
        kill(pid, SIGKILL);
        printf("== %s %s\n", shown, reap(pid, &status, 5000) ? "timeout" : "stuck");
        show_output(out);
    }
    fflush(stdout);
    return 0;
}
