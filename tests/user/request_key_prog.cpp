// /sbin/request-key for the keys test: logs how it was started to
// /test/request-key.log, then acts by the target's description prefix:
// "ok:" instantiates the target with the callout text, "fail:" does
// nothing, "slow:" waits a second first, "chain:" requests another key
// while building, "show:" logs its session keyring, "reject:" tries the
// reject error checks and rejects with 515.
#include "lib/user.h"
#include "lib/keys.h"

namespace {

constexpr int O_CREAT_ = 0100, O_APPEND_ = 02000;
int log_fd = -1;

void log_text(const char *s) { sys_write(log_fd, s, strlen(s)); }

long number(const char *s)
{
    long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return v;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    log_fd = (int)sys_open("/test/request-key.log", O_WRONLY | O_CREAT_ | O_APPEND_, 0644);
    char line[512];
    line[0] = 0;
    for (int i = 0; i < argc; i++) {
        strcat(line, argv[i]);
        strcat(line, i + 1 < argc ? " " : "\n");
    }
    log_text(line);
    for (char **e = envp; *e; e++) {
        log_text("env ");
        log_text(*e);
        log_text("\n");
    }
    if (argc != 8)
        return 1;
    const long target = number(argv[2]);
    if (keyctl(KEYCTL_ASSUME_AUTHORITY, target) <= 0)
        return 2;
    char desc[128];
    long n = keyctl(KEYCTL_DESCRIBE, target, (long)desc, sizeof(desc));
    if (n <= 0)
        return 3;
    const char *name = strrchr(desc, ';');
    name = name ? name + 1 : desc;
    char callout[128];
    long clen = keyctl(KEYCTL_READ, -7, (long)callout, sizeof(callout) - 1);
    if (clen < 0)
        return 4;
    if (!strncmp(name, "fail:", 5))
        return 0;
    if (!strncmp(name, "slow:", 5)) {
        long ts[2] = {1, 0};
        sys(__NR_nanosleep, ts, 0);
    }
    if (!strncmp(name, "show:", 5)) {
        int serials[8];
        long len = keyctl(KEYCTL_READ, KEY_SPEC_SESSION, (long)serials, sizeof(serials));
        for (long i = 0; i * 4 < len && i < 8; i++) {
            char d[128];
            if (keyctl(KEYCTL_DESCRIBE, serials[i], (long)d, sizeof(d)) < 0)
                d[0] = 0;
            snprintf(line, sizeof(line), "show %d %s\n", serials[i], d);
            log_text(line);
        }
    }
    if (!strncmp(name, "chain:", 6)) {
        long other = request_key("user", "ok:chained", "chained", 0);
        snprintf(line, sizeof(line), "chain %ld\n", other);
        log_text(line);
    }
    if (!strncmp(name, "reject:", 7)) {
        const unsigned bad[] = {0, 512, 516, 4095};
        line[0] = 0;
        strcat(line, "reject");
        for (unsigned e : bad) {
            char r[16];
            snprintf(r, sizeof(r), " %ld", keyctl(KEYCTL_REJECT, target, 0, e, 0));
            strcat(line, r);
        }
        char r[16];
        snprintf(r, sizeof(r), " %ld\n", keyctl(KEYCTL_REJECT, target, 30, 515, 0));
        strcat(line, r);
        log_text(line);
        return 0;
    }
    return keyctl(KEYCTL_INSTANTIATE, target, (long)callout, clen, 0) == 0 ? 0 : 5;
}
