// The key system calls as a program sees them: argument checks, quotas,
// user and logon keys, the process keyrings, /proc/keys, /proc/key-users,
// the quota settings, the collector reaping an expired key, and keys built
// on demand by /sbin/request-key, for a program and for a kernel caller.
#include "lib/user.h"
#include "lib/keys.h"

namespace {

// Shared by keys_line() and by checks that read a /proc file whole, so each read replaces what the
// last one left.
char text[16384];

// Reads until the end of the file, since one read may return just a part. One byte is kept for the
// closing NUL, so a longer file is cut at size - 1 bytes. A read error ends the loop like the end
// of the file, and a failed open returns the error and leaves out untouched.
long read_file(const char *path, char *out, unsigned long size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0;
    for (;;) {
        long n = sys_read((int)fd, out + len, size - 1 - (unsigned long)len);
        if (n <= 0)
            break;
        len += n;
    }
    sys_close((int)fd);
    out[len] = 0;
    return len;
}

// The /proc/keys line of a serial, or null.
const char *keys_line(long serial)
{
    // The result points here, so the next call overwrites it.
    static char line[256];
    if (read_file("/proc/keys", text, sizeof(text)) < 0)
        return nullptr;
    char head[16];
    // Eight hex digits and a blank, as /proc/keys begins its lines: serial 0x1a2b gives "00001a2b
    // ". The nine characters are compared at the start of each line, so the same digits elsewhere
    // do not match.
    snprintf(head, sizeof(head), "%08lx ", serial);
    for (const char *p = text; *p;) {
        const char *end = strchr(p, '\n');
        unsigned long len = end ? (unsigned long)(end - p) : strlen(p);
        if (strncmp(p, head, 9) == 0) {
            if (len >= sizeof(line))
                len = sizeof(line) - 1;
            memcpy(line, p, len);
            line[len] = 0;
            return line;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return nullptr;
}

// The timeout column of a /proc/keys line.
const char *timeout_of(long serial)
{
    static char t[8];
    const char *l = keys_line(serial);
    // An empty string stands for a missing or short line. Callers can pass it straight to strcmp,
    // and it equals none of the expected texts.
    if (!l || strlen(l) < 31)
        return "";
    // The column is four characters wide and starts at 23: serial and blank (9), flags and blank
    // (8), usage count and blank (6). Shorter values are padded on the left, so " 59m" is returned
    // as "59m".
    memcpy(t, l + 23, 4);
    t[4] = 0;
    const char *s = t;
    while (*s == ' ')
        s++;
    return s;
}

void sleep_seconds(long s)
{
    long ts[2] = {s, 0};
    sys(__NR_nanosleep, ts, 0);
}

void check_argument_rules()
{
    unsigned char caps[8];
    // The filler shows which bytes the kernel wrote. Both calls return 2, the size of the real
    // data, but the one with length 8 also has to clear the six bytes after it.
    memset(caps, 0x55, sizeof(caps));
    CHECK_EQ("capabilities with length 0", keyctl(KEYCTL_CAPABILITIES, (long)caps, 0), 2);
    CHECK("and nothing copied", caps[0] == 0x55);
    CHECK_EQ("capabilities with length 8", keyctl(KEYCTL_CAPABILITIES, (long)caps, 8), 2);
    const unsigned char want[8] = {0xe1, 0x03, 0, 0, 0, 0, 0, 0};
    CHECK("e1 03 and six zero bytes", memcmp(caps, want, 8) == 0);
    CHECK_EQ("public-key query with a second argument", keyctl(KEYCTL_PKEY_QUERY, 1, 1), -EINVAL);
    CHECK_EQ("public-key query", keyctl(KEYCTL_PKEY_QUERY, 1, 0), -EOPNOTSUPP);
    CHECK_EQ("operation 32", keyctl(32), -EOPNOTSUPP);

    // The payload pointer 16 is not a usable address, so a copy before the size check would end in
    // a fault and not in -EINVAL.
    CHECK_EQ("payload of 1048576 bytes, before any copy", add_key("user", "d", (void *)16, 1048576, KEY_SPEC_SESSION),
             -EINVAL);
    CHECK_EQ("keyring named with a dot", add_key("keyring", ".x", nullptr, 0, KEY_SPEC_SESSION), -EPERM);
    CHECK_EQ("type name beginning with a dot", add_key(".dead", "x", "p", 1, KEY_SPEC_SESSION), -EPERM);
    char name[40];
    // One buffer serves both lengths: a NUL at index 31 leaves 31 letters, and after that is
    // overwritten a NUL at 32 leaves 32. The different errors show whether the name got as far as
    // the type lookup.
    memset(name, 't', sizeof(name));
    name[31] = 0;
    CHECK_EQ("31-byte type name reaches the type lookup", add_key(name, "d", "p", 1, KEY_SPEC_SESSION), -ENODEV);
    name[31] = 't';
    name[32] = 0;
    CHECK_EQ("32-byte type name", add_key(name, "d", "p", 1, KEY_SPEC_SESSION), -EINVAL);
    CHECK_EQ("request_key of an unknown type", request_key("nosuch", "d", nullptr, 0), -ENOKEY);
    CHECK_EQ("request_key of a missing key without callout", request_key("user", "missing", nullptr, 0), -ENOKEY);
    CHECK_EQ("group keyring", keyctl(KEYCTL_GET_KEYRING_ID, -6, 0), -EINVAL);
    CHECK_EQ("serial 0", keyctl(KEYCTL_GET_KEYRING_ID, 0, 0), -EINVAL);
    // 515 is an acceptable error number, so this call gets as far as the missing authorisation
    // key. The numbers in the loop below must be refused earlier, with -EINVAL in place of -EPERM.
    CHECK_EQ("reject without an authorisation key", keyctl(KEYCTL_REJECT, 5, 0, 515, 0), -EPERM);
    const long bad_errors[] = {0, 512, 516, 4095};
    for (long e : bad_errors)
        CHECK_EQ("reject error out of range", keyctl(KEYCTL_REJECT, 5, 0, e, 0), -EINVAL);
}

void check_user_and_logon_keys()
{
    static char big[32768];
    memset(big, 'b', sizeof(big));
    long k = add_key("user", "big", big, 32767, KEY_SPEC_SESSION);
    CHECK("a 32767-byte user key as root", k > 0);
    CHECK_EQ("32768 bytes", add_key("user", "big2", big, 32768, KEY_SPEC_SESSION), -EINVAL);
    char buf[8];
    memset(buf, 0x55, sizeof(buf));
    // The return value is the full length, whatever the buffer holds. A result above the size
    // passed in, 32767 against 4 here, tells the caller that nothing was copied.
    CHECK_EQ("read returns the length", keyctl(KEYCTL_READ, k, (long)buf, 4), 32767);
    CHECK("and copies nothing into a short buffer", (unsigned char)buf[0] == 0x55);
    CHECK_EQ("update", keyctl(KEYCTL_UPDATE, k, (long)"new", 3), 0);
    CHECK_EQ("reads the update", keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf)), 3);
    // The keyring already holds a user key called "big", so adding it again replaces the payload
    // and returns the old serial.
    CHECK_EQ("same serial again updates", add_key("user", "big", "v2", 2, KEY_SPEC_SESSION), k);

    long l = add_key("logon", "svc:pw", "secret", 6, KEY_SPEC_SESSION);
    CHECK("logon key", l > 0);
    CHECK_EQ("a logon key does not read back", keyctl(KEYCTL_READ, l, (long)buf, sizeof(buf)), -EOPNOTSUPP);
    CHECK_EQ("logon description beginning with a colon", add_key("logon", ":pw", "x", 1, KEY_SPEC_SESSION),
             -EINVAL);
    CHECK_EQ("logon description without a colon", add_key("logon", "pw", "x", 1, KEY_SPEC_SESSION), -EINVAL);

    // describe: "user;0;0;3f010000;big" plus its NUL.
    char desc[64];
    // A call without a buffer asks for the size: 21 characters and the NUL make 22. The next call
    // offers 21 bytes and must still return 22 without writing.
    const long full = keyctl(KEYCTL_DESCRIBE, k, 0, 0);
    CHECK_EQ("describe length", full, (long)strlen("user;0;0;3f010000;big") + 1);
    memset(desc, 0x55, sizeof(desc));
    CHECK_EQ("one byte short copies nothing", keyctl(KEYCTL_DESCRIBE, k, (long)desc, full - 1), full);
    CHECK("nothing copied", (unsigned char)desc[0] == 0x55);
    CHECK_EQ("describe", keyctl(KEYCTL_DESCRIBE, k, (long)desc, sizeof(desc)), full);
    CHECK("describe text", strcmp(desc, "user;0;0;3f010000;big") == 0);

    // A search from the session keyring finds it possessed.
    CHECK_EQ("search", keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION, (long)"user", (long)"big", 0), k);
    CHECK_EQ("search of a missing key", keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION, (long)"user", (long)"nope", 0),
             -ENOKEY);
    // Comes after the other uses of this key, since a revoked key can no longer be read.
    CHECK_EQ("revoke", keyctl(KEYCTL_REVOKE, k), 0);
    CHECK_EQ("a revoked key reads as revoked", keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf)), -EKEYREVOKED);
    // A second link keeps the key alive once the first goes.
    long other = add_key("keyring", "other", nullptr, 0, KEY_SPEC_SESSION);
    // The link to the second keyring has to exist before the first is removed. The repeated unlink
    // then meets a live key that is missing from the session keyring, which gives -ENOENT.
    CHECK_EQ("link", keyctl(KEYCTL_LINK, l, other), 0);
    CHECK_EQ("unlink", keyctl(KEYCTL_UNLINK, l, KEY_SPEC_SESSION), 0);
    CHECK_EQ("unlink again", keyctl(KEYCTL_UNLINK, l, KEY_SPEC_SESSION), -ENOENT);
}

void check_request_key_default()
{
    // -1 asks for the setting without changing it, and each successful change returns the value
    // before it. The last call puts the first value back, because the setting decides where
    // check_upcall() gets its keys linked.
    const long prev = keyctl(KEYCTL_SET_REQKEY_KEYRING, -1);
    CHECK_EQ("default 6 refused", keyctl(KEYCTL_SET_REQKEY_KEYRING, 6), -EINVAL);
    CHECK_EQ("and unchanged", keyctl(KEYCTL_SET_REQKEY_KEYRING, -1), prev);
    CHECK_EQ("default 3 returns the old", keyctl(KEYCTL_SET_REQKEY_KEYRING, 3), prev);
    CHECK_EQ("now 3", keyctl(KEYCTL_SET_REQKEY_KEYRING, (long)prev), 3);
}

// The lookup without the create flag must fail first, or the next call would not prove that the
// keyring is made on demand. The last one must find the same serial again. Run in a child, so the
// new keyring goes away with it.
int child_thread_keyring()
{
    if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD, 0) != -ENOKEY)
        return 1;
    long t = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD, 1);
    if (t <= 0)
        return 2;
    char desc[64];
    if (keyctl(KEYCTL_DESCRIBE, t, (long)desc, sizeof(desc)) <= 0 || !strstr(desc, ";_tid"))
        return 3;
    if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD, 0) != t)
        return 4;
    return 0;
}

// As uid 1000 in a fresh child without a session keyring of its own.
int child_user_session()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 1;
    long s = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION, 0);
    if (s <= 0)
        return 2;
    char desc[64];
    if (keyctl(KEYCTL_DESCRIBE, s, (long)desc, sizeof(desc)) <= 0 || !strstr(desc, ";_uid_ses.1000"))
        return 3;
    // With create a new anonymous session keyring replaces it.
    long n = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION, 1);
    // The serial must differ from the first, since getting the user session keyring back would
    // also be a positive number.
    if (n <= 0 || n == s)
        return 4;
    if (keyctl(KEYCTL_DESCRIBE, n, (long)desc, sizeof(desc)) <= 0 || !strstr(desc, ";_ses"))
        return 5;
    // The byte quota: 20000 for uid 1000.
    static char big[32767];
    // Root could add a user key of this length, so the refusal comes from the smaller quota of uid
    // 1000: 32767 bytes are more than 20000 even for a single key.
    if (add_key("user", "toobig", big, sizeof(big), KEY_SPEC_SESSION) != -EDQUOT)
        return 6;
    return 0;
}

// The first join makes the keyring and returns its serial. The second finds it already in place
// and returns 0, so the serial is looked up once more to see that nothing was replaced.
int child_named_session()
{
    long a = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"named-ses");
    if (a <= 0)
        return 1;
    if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"named-ses") != 0)
        return 2;
    if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION, 0) != a)
        return 3;
    if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)".hidden") != -EPERM)
        return 4;
    return 0;
}

// Joins a keyring of its own first, so that there is something new to hand to the parent.
int grandchild_to_parent()
{
    if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"from-child") <= 0)
        return 1;
    return keyctl(KEYCTL_SESSION_TO_PARENT) == 0 ? 0 : 2;
}

// The session keyring is the one inherited over the fork, so parent and child already agree and
// the call must succeed without a change.
int grandchild_shared_session() { return keyctl(KEYCTL_SESSION_TO_PARENT) == 0 ? 0 : 1; }

int grandchild_other_uid()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 1;
    // Without a keyring of its own the child would still share the parent's, and the call could
    // succeed as having nothing to do before the uid is looked at.
    if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0) <= 0)
        return 2;
    return keyctl(KEYCTL_SESSION_TO_PARENT) == -EPERM ? 0 : 3;
}

int child_session_to_parent()
{
    // The parent starts from a keyring of its own, so each step can compare against its serial.
    // The first two children must leave it in place and the third must replace it.
    long mine = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
    if (mine <= 0)
        return 1;
    // The same session keyring: nothing to do.
    if (run_in_child(grandchild_shared_session) != 0)
        return 2;
    if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION, 0) != mine)
        return 3;
    // A child of another uid may not replace ours.
    if (run_in_child(grandchild_other_uid) != 0)
        return 4;
    if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION, 0) != mine)
        return 5;
    if (run_in_child(grandchild_to_parent) != 0)
        return 6;
    // The wait returned to user space, which installed the child's keyring.
    long now = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION, 0);
    if (now <= 0 || now == mine)
        return 7;
    char desc[64];
    if (keyctl(KEYCTL_DESCRIBE, now, (long)desc, sizeof(desc)) <= 0 || !strstr(desc, ";from-child"))
        return 8;
    return 0;
}

void check_process_keyrings()
{
    CHECK_EQ("thread keyring on demand", run_in_child(child_thread_keyring), 0);
    CHECK_EQ("user session keyring, then an anonymous one", run_in_child(child_user_session), 0);
    CHECK_EQ("joining the current named session keyring", run_in_child(child_named_session), 0);
    CHECK_EQ("session to parent gives the parent the child's session keyring", run_in_child(child_session_to_parent),
             0);
}

void check_proc_files()
{
    struct timeout_case {
        long seconds;
        const char *text;
    };
    // The column shows the largest unit that fits, rounded down: 90 seconds are "1m", 3599 are
    // "59m" and seven days are "1w".
    const timeout_case cases[] = {{90, "1m"}, {3599, "59m"}, {7 * 86400, "1w"}, {59, "59s"}, {7200, "2h"}};
    for (const timeout_case &c : cases) {
        long k = add_key("user", "timed", "x", 1, KEY_SPEC_SESSION);
        keyctl(KEYCTL_SET_TIMEOUT, k, c.seconds);
        CHECK(c.text, strcmp(timeout_of(k), c.text) == 0);
        // The update has to clear the timeout along with replacing the payload, which turns the
        // column into "perm".
        keyctl(KEYCTL_UPDATE, k, (long)"y", 1);
        CHECK("an updated user key is permanent", strcmp(timeout_of(k), "perm") == 0);
        // With the link gone, the next round creates a new key and does not update this one.
        keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION);
    }
    long k = add_key("user", "layout", "abc", 3, KEY_SPEC_SESSION);
    const char *l = keys_line(k);
    char want[32];
    snprintf(want, sizeof(want), "%08lx I--Q--- ", k);
    // The length of 68 checks the padding: 17 for serial and flags, 6 for the usage count, 5 for
    // the timeout, 9 for the mask, 6 each for uid and gid, 10 for the type and 9 for "layout: 3".
    CHECK("line layout: serial and flags", l && strncmp(l, want, strlen(want)) == 0);
    CHECK("line layout: timeout, mask, ids, type and description",
          l && strstr(l, " perm 3f010000     0     0 user      layout: 3") && strlen(l) == 68);

    CHECK("key-users", read_file("/proc/key-users", text, sizeof(text)) > 0);
    CHECK("root line with the root limits", strstr(text, "    0: ") && strstr(text, "/1000000 ") &&
                                                strstr(text, "/25000000\n"));
    CHECK("uid 1000 line with 200 and 20000", strstr(text, " 1000: ") && strstr(text, "/200 ") &&
                                                  strstr(text, "/20000\n"));

    CHECK_EQ("maxkeys 0 refused", user_write_file("/proc/sys/kernel/keys/maxkeys", "0\n"), -EINVAL);
    // A successful write returns the number of bytes taken, here the digit and the newline.
    CHECK_EQ("gc_delay 0 accepted", user_write_file("/proc/sys/kernel/keys/gc_delay", "0\n"), 2);
    // A delay of one second lets the checks below see the key disappear; the 300 written at the
    // end ends the short delay.
    CHECK_EQ("gc_delay 1", user_write_file("/proc/sys/kernel/keys/gc_delay", "1\n"), 2);
    long ring = add_key("keyring", "reaping", nullptr, 0, KEY_SPEC_SESSION);
    long e = add_key("user", "ephemeral", "x", 1, ring);
    keyctl(KEYCTL_SET_TIMEOUT, e, 1);
    bool gone = false;
    for (int i = 0; i < 4 && !gone; i++) {
        sleep_seconds(1);
        // Reading a keyring gives the serials it links, 4 bytes each, so a length of 0 means the
        // expired key has been taken out.
        gone = keyctl(KEYCTL_READ, ring, 0, 0) == 0;
    }
    CHECK("an expired key leaves its keyring within 3 seconds", gone);
    // The key goes in two steps, first out of its keyring and then out of the list, so the second
    // wait starts after the first has ended.
    for (int i = 0; i < 10 && keys_line(e); i++)
        sleep_seconds(1);
    CHECK("and then /proc/keys", !keys_line(e));
    user_write_file("/proc/sys/kernel/keys/gc_delay", "300\n");
}

const char *RK_LOG = "/test/request-key.log";

// How many times the request program has run so far.
int program_runs()
{
    static char log[8192];
    if (read_file(RK_LOG, log, sizeof(log)) < 0)
        return 0;
    int n = 0;
    for (const char *p = log; (p = strstr(p, "/sbin/request-key ")); p++)
        n++;
    return n;
}

// Stops at the first character that is not a digit and gives 0 when there is none. A sign is not
// read here; kernel_request() deals with it.
long number_at(const char *s)
{
    long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return v;
}

// Searches the log of all runs so far, so the text looked for should be one that an earlier run
// cannot have left, such as a line with the key's serial.
bool log_has(const char *s)
{
    static char log[8192];
    return read_file(RK_LOG, log, sizeof(log)) >= 0 && strstr(log, s);
}

// A keyring that does not exist becomes 0, which is how the request program's command line shows
// it.
long serial_or_zero(key_serial id)
{
    long s = keyctl(KEYCTL_GET_KEYRING_ID, id, 0);
    return s > 0 ? s : 0;
}

int child_slow_request()
{
    long k = request_key("user", "slow:b", "callout-b", 0);
    // An exit status has room for 8 bits, so the low 7 bits of the serial are passed on: 0x1234ab
    // becomes 0x2b. They stop at 127, which keeps 255 free for a failure.
    return k > 0 ? (int)(k & 0x7f) : 255;
}

int child_chain_as_1000()
{
    // The group ids change first, because uid 1000 would not be allowed to set them.
    if (sys(__NR_setresgid, 1000, 1000, 1000) != 0 || sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 1;
    if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0) <= 0)
        return 2;
    long k = request_key("user", "chain:d", "callout-d", 0);
    return k > 0 ? 0 : 3;
}

// Default 1 (thread keyring) in a child that has none (setting 1 made the
// parent's; a fork keeps the setting, not the keyring): the built key goes
// to the process keyring.
int grandchild_default_thread_without_one()
{
    if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD, 0) != -ENOKEY)
        return 1;
    // Created before the request, so it is known to be the caller's own keyring and starts out
    // empty.
    long proc = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS, 1);
    if (proc <= 0)
        return 2;
    long k = request_key("user", "ok:f", "callout-f", 0);
    if (k <= 0)
        return 3;
    s32 links[8] = {};
    // A length of 4 means exactly one link, and it must be the key just built. There is room for
    // eight, so extra links would show in the length.
    if (keyctl(KEYCTL_READ, proc, (long)links, sizeof(links)) != 4 || links[0] != (s32)k)
        return 4;
    return keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD, 0) == -ENOKEY ? 0 : 5;
}

int child_default_thread_without_one()
{
    // Choosing 1 creates a thread keyring in this process, which the next call confirms. The codes
    // 10 and 11 stay clear of the 1 to 5 that the grandchild returns.
    if (keyctl(KEYCTL_SET_REQKEY_KEYRING, 1) < 0)
        return 10;
    if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD, 0) <= 0)
        return 11;
    return run_in_child(grandchild_default_thread_without_one);
}

void check_upcall()
{
    long k = request_key("user", "ok:a", "callout-a", 0);
    CHECK("a key built by the request program", k > 0);
    char buf[32] = {};
    CHECK_EQ("reads the callout", keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf)), 9);
    CHECK("callout text", strcmp(buf, "callout-a") == 0);
    char want[160];
    // The line holds the new key's serial, the uid and gid of the requester and the serials of its
    // thread, process and session keyrings.
    snprintf(want, sizeof(want), "/sbin/request-key create %ld 0 0 %ld %ld %ld\n", k, serial_or_zero(KEY_SPEC_THREAD),
             serial_or_zero(KEY_SPEC_PROCESS), serial_or_zero(KEY_SPEC_SESSION));
    CHECK("the program's command line", log_has(want));
    CHECK("its environment", log_has("env HOME=/\nenv PATH=/sbin:/bin:/usr/sbin:/usr/bin\n"));
    CHECK_EQ("found again without a program run", request_key("user", "ok:a", "callout-a", 0), k);

    long s = request_key("user", "show:x", "x", 0);
    CHECK("show", s > 0);
    // The authorisation key carries the serial of the key being built, in hex, as its description,
    // which ties the logged line to this request.
    snprintf(want, sizeof(want), ".request_key_auth;0;0;1b010000;%lx\n", s);
    CHECK("the program's session keyring holds the authorisation key", log_has(want));

    int runs = program_runs();
    CHECK_EQ("without callout data a missing key", request_key("user", "ok:g", nullptr, 0), -ENOKEY);
    CHECK_EQ("runs no program", program_runs(), runs);
    // Read again after the request, so a key left behind by it would be in the text.
    read_file("/proc/keys", text, sizeof(text));
    CHECK("and creates nothing", !strstr(text, "ok:g"));
    CHECK_EQ("default 1 without a thread keyring links into the process keyring",
             run_in_child(child_default_thread_without_one), 0);

    runs = program_runs();
    CHECK_EQ("a program that does nothing", request_key("user", "fail:c", "x", 0), -ENOKEY);
    CHECK_EQ("ran once", program_runs(), runs + 1);
    // The failed build leaves a negative result behind for a while, and it answers this request,
    // so the count stays at one more than before.
    CHECK_EQ("a second request within 60 seconds", request_key("user", "fail:c", "x", 0), -ENOKEY);
    CHECK_EQ("without a new run", program_runs(), runs + 1);

    runs = program_runs();
    // The caller gets the very error the program passed to the reject call.
    CHECK_EQ("reject with 515", request_key("user", "reject:e", "x", 0), -515);
    // One result for each number in the order named, where -22 is -EINVAL and the final 0 is the
    // accepted 515.
    CHECK("errors 0, 512, 516 and 4095 refused, 515 accepted", log_has("reject -22 -22 -22 -22 0\n"));

    // Two requests at once: one run, one key.
    runs = program_runs();
    // Parent and child ask for the same missing key at about the same time. Whichever comes second
    // must wait for the build under way and not start another.
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(child_slow_request());
    long b = request_key("user", "slow:b", "callout-b", 0);
    int status = 0;
    // The child must have finished before its status is read and the runs are counted.
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK("slow request", b > 0);
    // The exit code sits in bits 8 to 15 of the status. It is compared with the low 7 bits of the
    // parent's serial, as child_slow_request() returns them.
    CHECK_EQ("both get the same key", (status >> 8) & 0xff, b & 0x7f);
    CHECK_EQ("from one program run", program_runs(), runs + 1);

    CHECK_EQ("a chained request as uid 1000", run_in_child(child_chain_as_1000), 0);
    static char log[8192];
    read_file(RK_LOG, log, sizeof(log));
    int both = 0;
    for (const char *p = log; (p = strstr(p, "/sbin/request-key create ")); p++) {
        const char *end = strchr(p, '\n');
        // The match may lie in a later line, so it counts only if it comes before the end of this
        // one. The requests made by root show 0 0 and are passed over, so the whole log can be
        // searched.
        const char *u = strstr(p, " 1000 1000 ");
        if (u && end && u < end)
            both++;
    }
    CHECK_EQ("the inner request keeps the first requester: 1000 1000 in both command lines", both, 2);
    // On a mismatch the last 500 characters of the log are printed, or all of it if it is shorter.
    if (both != 2)
        printf("%s", log + (strlen(log) > 500 ? strlen(log) - 500 : 0));
}

// Kernel callers: mod_keyreq requests a key at load, in this process, as a
// driver would, and prints "mod_keyreq: HOW DESC -> serial or error".
char klog_text[16384];
constexpr int O_NONBLOCK_FLAG = 04000;

long now_ms()
{
    long ts[2] = {};
    sys(__NR_clock_gettime, 1 /* monotonic */, ts);
    return ts[0] * 1000 + ts[1] / 1000000;
}

// Loads mod_keyreq with the arguments, removes it again and returns what it
// printed after "->" (-1000 when it printed nothing); *ms takes the load's
// time.
long kernel_request(const char *args, long *ms = nullptr)
{
    // Empties the kernel log first, so the message found below comes from this load and not from
    // an earlier one.
    sys(__NR_syslog, 5, 0, 0);
    long fd = sys_open("/lib/modules/test/mod_keyreq.ko", O_RDONLY);
    if (fd < 0)
        return -1000;
    // The module makes its request while it loads, so the time of this one call includes the wait
    // for the key.
    const long t0 = now_ms();
    const long r = sys(__NR_finit_module, fd, args, 0);
    if (ms)
        *ms = now_ms() - t0;
    sys_close((int)fd);
    if (r != 0)
        return -1000;
    long n = sys(__NR_syslog, 3, klog_text, sizeof(klog_text) - 1);
    klog_text[n > 0 ? n : 0] = 0;
    // Removed after each request, so that the next call can load it again with other arguments.
    sys(__NR_delete_module, "mod_keyreq", O_NONBLOCK_FLAG);
    const char *p = strstr(klog_text, "mod_keyreq: ");
    // The arrow is searched for from the first message onwards, because the module may print
    // another line before the one with the result. In "-> -126" the sign is noted and number_at()
    // reads 126, which returns -126.
    p = p ? strstr(p, " -> ") : nullptr;
    if (!p)
        return -1000;
    p += 4;
    const bool neg = *p == '-';
    return neg ? -number_at(p + 1) : number_at(p);
}

void check_kernel_requests()
{
    int runs = program_runs();
    const long k1 = kernel_request("how=tag desc=ok:k1 callout=hello");
    CHECK("a kernel caller waits for the key the program builds", k1 > 0);
    CHECK_EQ("one program run", program_runs(), runs + 1);
    char want[160];
    // The serial the module printed must also appear in the program's command line, followed by
    // root's uid and gid.
    snprintf(want, sizeof(want), "/sbin/request-key create %ld 0 0 ", k1);
    CHECK("its command line", log_has(want));
    CHECK_EQ("the key is found by a search", keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION, (long)"user", (long)"ok:k1", 0),
             k1);
    // Cleared beforehand, so the 5 bytes read end in a NUL for strcmp.
    char payload[16] = {};
    CHECK_EQ("with the callout as payload", keyctl(KEYCTL_READ, k1, (long)payload, sizeof(payload)), 5);
    CHECK("hello", strcmp(payload, "hello") == 0);

    long ms = 0;
    CHECK("a slow program", kernel_request("how=tag desc=slow:k2 callout=x", &ms) > 0);
    CHECK("is waited for: at least a second", ms >= 1000);

    // The count is taken before both requests: the first runs the program and the second is
    // answered by the remembered failure.
    runs = program_runs();
    CHECK_EQ("a program that builds nothing", kernel_request("how=tag desc=fail:k3 callout=x"), -ENOKEY);
    CHECK_EQ("again within 60 seconds", kernel_request("how=tag desc=fail:k3 callout=x"), -ENOKEY);
    CHECK_EQ("ran once", program_runs(), runs + 1);

    runs = program_runs();
    CHECK_EQ("the lookup that never builds finds the key", kernel_request("how=rcu desc=ok:k1"), k1);
    CHECK_EQ("the lookup of a missing key", kernel_request("how=rcu desc=ok:k4"), -ENOKEY);
    CHECK_EQ("runs no program", program_runs(), runs);
    read_file("/proc/keys", text, sizeof(text));
    CHECK("and creates no key", !strstr(text, "ok:k4"));

    runs = program_runs();
    CHECK("a type that builds its keys itself", kernel_request("how=aux type=ktaux desc=aux:k5") > 0);
    // klog_text still holds the messages of the request just made, so this check must come before
    // the next kernel_request().
    CHECK("has the callout's 6 bytes and the auxiliary data",
          strstr(klog_text, "mod_keyreq: ktaux callout 6 aux 3") != nullptr);
    CHECK_EQ("and runs no program", program_runs(), runs);
    CHECK_EQ("a keyring is never requested", kernel_request("how=tag type=keyring desc=ok:k6 callout=x"), -EPERM);
}

} // namespace

int main(int, char **, char **)
{
    // Children start without a session keyring, as the test init has none;
    // then join one for the checks.
    check_process_keyrings();
    CHECK("session keyring", keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0) > 0);
    check_argument_rules();
    check_user_and_logon_keys();
    check_request_key_default();
    check_proc_files();
    check_upcall();
    check_kernel_requests();
    return check_failures;
}
