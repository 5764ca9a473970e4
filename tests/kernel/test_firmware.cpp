// The firmware loader's direct path: a file under /lib/firmware comes back
// byte for byte, a second request of the name shares the first's load, a
// missing or unsafe name fails, a caller's buffer is used and kept, and
// the asynchronous form delivers to its callback; partial reads fill the
// caller's buffer from an offset.
#include <morvu/ktest.h>
#include <morvu/boot_calls.h>
#include <morvu/completion.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fcntl.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/firmware.h>
#include <morvu/kthread.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include "ktest_uevent.h"
#include "../../drivers/base/firmware_internal.h"
#include "ktest_threads.h"
#include <morvu/log_ring.h>
#include "ktest_scratch.h"
#include "ktest_mount.h"

namespace {

// Expected contents of kt_fw.bin. make_test_file fills it with the same values on each call, so
// the cases, the slice threads and the asynchronous callback can all compare against it.
u8 pattern[4096];

// Returns true only when all 4096 bytes were written. The mkdir results are ignored because a
// directory left by an earlier case is no failure; if a directory is really missing, the open
// below fails instead.
bool make_test_file()
{
    // The bytes repeat every 256: byte 0 is 3, byte 1 is 10, byte 36 is 255 and byte 37 wraps to
    // 6. The slice offsets used below (0, 500, 1000, 2000, 2500, 3000, 4000) all differ modulo
    // 256, so a read from the wrong one of them shows up in the comparison.
    for (unsigned i = 0; i < sizeof pattern; i++)
        pattern[i] = (u8)(i * 7 + 3);
    (void)boot_mkdir("/lib", 0755);
    (void)boot_mkdir("/lib/firmware", 0755);
    file *f = filp_open("/lib/firmware/kt_fw.bin", (int)(open_creat | open_write_only | open_trunc), 0644);
    if (IS_ERR(f))
        return false;
    loff_t pos = 0;
    bool ok = kernel_write(f, pattern, sizeof pattern, &pos) == (ssize_t)sizeof pattern;
    // The last put of a file may be deferred. Flushing finishes the close here, so the loader does
    // not meet a file still open for writing.
    fput(f);
    flush_delayed_fput();
    return ok;
}

// The direct-path cases must not wait for a user-space agent.
struct no_fallback {
    // This initializer runs before the constructor body, so it captures the old setting. The
    // destructor puts it back on every way out of the case, early returns included.
    unsigned int saved = fw_fallback_config.force_sysfs_fallback;
    no_fallback() { fw_fallback_config.force_sysfs_fallback = 0; }
    ~no_fallback() { fw_fallback_config.force_sysfs_fallback = saved; }
};

} // namespace

KTEST(firmware, loads_a_file_and_shares_a_second_request)
{
    KT_EXPECT(make_test_file());
    const firmware_image *a = nullptr, *b = nullptr;
    KT_EXPECT_EQ(request_firmware(&a, "kt_fw.bin", nullptr), 0);
    if (!a)
        return;
    KT_EXPECT_EQ(a->size, 4096u);
    KT_EXPECT(memcmp(a->data, pattern, sizeof pattern) == 0);
    KT_EXPECT_EQ(request_firmware(&b, "kt_fw.bin", nullptr), 0);
    KT_EXPECT(b && b->data == a->data); // one load, two images
    // Dropping the first image must leave the shared bytes alive for the second, which is why they
    // are compared again through b before its own release.
    release_firmware(a);
    KT_EXPECT(b && memcmp(b->data, pattern, sizeof pattern) == 0);
    release_firmware(b);
    release_firmware(nullptr);
}

// Guest instructions per request of a 4 KB file read anew each time (the
// load goes with its last image), for the bench run.
KTEST(firmware, bench_request_of_a_4_kb_file)
{
    KT_EXPECT(make_test_file());
    constexpr unsigned N = 20;
    unsigned good = 0;
    const unsigned long t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++) {
        const firmware_image *fw = nullptr;
        // The size is read only after a return of 0; on failure the && stops before fw is
        // dereferenced. Releasing in each round lets go of the last image, so the next round has
        // to load the file again.
        if (request_firmware(&fw, "kt_fw.bin", nullptr) == 0 && fw->size == sizeof pattern)
            good++;
        release_firmware(fw);
    }
    const unsigned long t = ktest::tb() - t0;
    KT_EXPECT_EQ(good, N);
    // Multiplying before dividing keeps the half in the 5/2 factor: a difference of 801 becomes
    // 4005, then 2002, then 100 for each of the 20 requests.
    printk("bench: firmware: request_firmware+release_firmware of a 4 KB file %lu instructions\n", t * 5 / 2 / N);
}

KTEST(firmware, missing_and_unsafe_names_fail)
{
    no_fallback guard;
    // Starts as a non-null junk pointer, so the null check after the call proves that a failed
    // request clears the caller's pointer and does not merely leave it alone.
    const firmware_image *fw = reinterpret_cast<const firmware_image *>(1);
    KT_EXPECT_EQ(request_firmware(&fw, "kt_missing.bin", nullptr), -ENOENT);
    KT_EXPECT(fw == nullptr);
    KT_EXPECT_EQ(request_firmware_direct(&fw, "kt_missing.bin", nullptr), -ENOENT);
    // These must give -EINVAL, not the -ENOENT of the missing file above: the name itself is
    // refused, whether or not a file could be found under it.
    const char *unsafe[] = {"../etc/passwd", "/lib/firmware/kt_fw.bin", "a//b", ""};
    for (const char *name : unsafe) {
        KT_EXPECT_EQ(request_firmware(&fw, name, nullptr), -EINVAL);
        KT_EXPECT(fw == nullptr);
    }
    // With nowhere to store the image the request must fail with an error and not write through
    // the null pointer.
    KT_EXPECT_EQ(request_firmware(nullptr, "kt_fw.bin", nullptr), -EINVAL);
    KT_EXPECT_EQ(firmware_request_cache(nullptr, "kt_fw.bin"), 0);
}

KTEST(firmware, caller_buffer_is_the_data_and_stays_the_callers)
{
    no_fallback guard;
    KT_EXPECT(make_test_file());
    // Twice the file's size, so the size check below tells the bytes read (4096) from the room
    // offered (8192).
    KT_SCRATCH(u8, buf, [8192]);
    memset(buf, 0, sizeof buf);
    const firmware_image *fw = nullptr;
    KT_EXPECT_EQ(request_firmware_into_buf(&fw, "kt_fw.bin", nullptr, buf, sizeof buf), 0);
    KT_EXPECT(fw && fw->data == buf && fw->size == 4096);
    release_firmware(fw);
    // Compared after the release on purpose: releasing the image must neither free nor alter
    // memory that belongs to the caller.
    KT_EXPECT(memcmp(buf, pattern, sizeof pattern) == 0);
    // A whole-file request does not cut the data short to fit: 4096 bytes into 100 is an error,
    // unlike the partial form, which returns as much as the buffer holds.
    KT_EXPECT_EQ(request_firmware_into_buf(&fw, "kt_fw.bin", nullptr, buf, 100), -EFBIG);
}

namespace {
// One thread's order and its findings. The test sets offset and initializes done before starting
// the thread; the thread fills the rest, and the test reads it only after waiting on done. Each
// reader has a buffer of its own, so neither can overwrite the other's bytes.
struct slice_reader {
    size_t offset;
    int ret;
    u32 size;
    bool in_buffer, same;
    u8 buf[1000];
    completion_event done;
};

int slice_thread(void *data)
{
    auto *r = static_cast<slice_reader *>(data);
    const firmware_image *fw = nullptr;
    r->ret = request_partial_firmware_into_buf(&fw, "kt_fw.bin", nullptr, r->buf, sizeof r->buf, r->offset);
    // Everything wanted from the image is copied out before the release, after which fw may not be
    // used. A failed request leaves fw null and gives size 0 and two false flags.
    r->size = fw ? fw->size : 0;
    r->in_buffer = fw && fw->data == r->buf;
    r->same = fw && memcmp(r->buf, pattern + r->offset, fw->size) == 0;
    release_firmware(fw);
    // Comes last because the waiting test may read or reuse the structure as soon as this is
    // signalled.
    complete(&r->done);
    return 0;
}
} // namespace

KTEST(firmware, partial_reads_give_slices_in_the_callers_buffer)
{
    no_fallback guard;
    KT_EXPECT(make_test_file());
    static u8 buf[1000];
    // Five requests of 1000 bytes cover the whole file: four full slices reach offset 4000, and
    // the fifth finds 4096 - 4000 = 96 bytes left and reports that smaller size.
    const struct {
        size_t offset;
        u32 size;
    } slices[] = {{0, 1000}, {1000, 1000}, {2000, 1000}, {3000, 1000}, {4000, 96}};
    for (const auto &sl : slices) {
        // Cleared each time so that bytes left by the previous slice cannot satisfy the
        // comparison.
        memset(buf, 0, sizeof buf);
        const firmware_image *fw = nullptr;
        KT_EXPECT_EQ(request_partial_firmware_into_buf(&fw, "kt_fw.bin", nullptr, buf, sizeof buf, sl.offset), 0);
        KT_EXPECT(fw && fw->data == buf && fw->size == sl.size);
        if (fw)
            KT_EXPECT(memcmp(buf, pattern + sl.offset, sl.size) == 0);
        release_firmware(fw);
    }
    // At the end of the file nothing is read: no image, the buffer as it was.
    memset(buf, 0x5a, sizeof buf);
    const firmware_image *fw = reinterpret_cast<const firmware_image *>(1);
    KT_EXPECT_EQ(request_partial_firmware_into_buf(&fw, "kt_fw.bin", nullptr, buf, sizeof buf, 4096), -ENOENT);
    KT_EXPECT(fw == nullptr);
    bool untouched = true;
    for (u8 b : buf)
        untouched = untouched && b == 0x5a;
    KT_EXPECT(untouched);
    // A null buffer with a non-zero length gives -ENOMEM, and the caller's pointer is null
    // afterwards here as well.
    KT_EXPECT_EQ(request_partial_firmware_into_buf(&fw, "kt_fw.bin", nullptr, nullptr, 1000, 0), -ENOMEM);
    KT_EXPECT(fw == nullptr);
}

// One 1,000-byte slice at offset 2,000 and its release: the window the
// bench traces for its stages (outside the unnamed namespace, so that the
// trace names it plainly).
static noinline bool kt_slice_and_release(u8 *buf)
{
    const firmware_image *fw = nullptr;
    // The order of the && matters: fw->size is read only when the request returned 0. The release
    // below runs in either case, which is fine for null.
    const bool ok = request_partial_firmware_into_buf(&fw, "kt_fw.bin", nullptr, buf, 1000, 2000) == 0 &&
                    fw->size == 1000;
    release_firmware(fw);
    return ok;
}

// Guest instructions per slice read with its release, for the bench run.
KTEST(firmware, bench_partial_read_of_1000_bytes_at_2000)
{
    no_fallback guard;
    KT_EXPECT(make_test_file());
    static u8 buf[1000];
    constexpr unsigned N = 20;
    unsigned good = 0;
    const unsigned long t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        good += kt_slice_and_release(buf);
    const unsigned long t = ktest::tb() - t0;
    KT_EXPECT_EQ(good, N);
    // Checks the bytes of the last round after its release, as the buffer is the caller's. A count
    // of good sizes alone would not notice wrong contents.
    KT_EXPECT(memcmp(buf, pattern + 2000, sizeof buf) == 0);
    printk("bench: firmware: partial read of 1000 bytes at 2000 with release %lu instructions\n", ktest::per_op(t, N));
}

KTEST(firmware, two_partial_reads_at_once_each_read_the_file)
{
    no_fallback guard;
    KT_EXPECT(make_test_file());
    // The readers cover bytes 500 to 1499 and 2500 to 3499 of the same file. If requests were
    // shared by name, as whole-file loads are, one reader would get the other's buffer or the
    // wrong bytes, and in_buffer or same would be false.
    static slice_reader a, b;
    a.offset = 500;
    b.offset = 2500;
    // Both completions are set up before either thread starts, since a thread may signal its own
    // before kthread_run returns to the test.
    init_completion(&a.done);
    init_completion(&b.done);
    KT_EXPECT(!IS_ERR_OR_NULL(kthread_run(slice_thread, &a, "kt_slice_a")));
    KT_EXPECT(!IS_ERR_OR_NULL(kthread_run(slice_thread, &b, "kt_slice_b")));
    wait_for_completion(&a.done);
    wait_for_completion(&b.done);
    const slice_reader *const readers[] = {&a, &b};
    for (const slice_reader *r : readers) {
        KT_EXPECT_EQ(r->ret, 0);
        KT_EXPECT_EQ(r->size, 1000u);
        KT_EXPECT(r->in_buffer && r->same);
    }
}

// A slice is never asked of user space, even with the fallback forced.
KTEST(firmware, a_missing_partial_read_warns_and_does_not_fall_back)
{
    // Saved by hand because no_fallback sets the switch to 0 and this case needs 1. There is no
    // return before the restore at the end, and an early one added later would leave the fallback
    // forced.
    const unsigned int saved = fw_fallback_config.force_sysfs_fallback;
    fw_fallback_config.force_sysfs_fallback = 1;
    static u8 buf[100];
    // Taken before the request so that only messages logged from here on are counted. The -2 in
    // the expected text is -ENOENT, and exactly one such line must appear.
    const u64 seq = log_ring_next_seq(log_ring_current);
    const firmware_image *fw = nullptr;
    KT_EXPECT_EQ(request_partial_firmware_into_buf(&fw, "kt_none.bin", nullptr, buf, sizeof buf, 0), -ENOENT);
    KT_EXPECT(fw == nullptr);
    KT_EXPECT_EQ(ktest_log_count(seq, "Direct firmware load for kt_none.bin failed with error -2"), 1);
    fw_fallback_config.force_sysfs_fallback = saved;
}

namespace {
struct nowait_result {
    completion_event done;
    u32 size;
    bool same;
};
// Called with the image, or with null when the load failed. The callback owns the image and must
// release it; it signals last, because the test then reads the result and starts the next request
// with the same structure.
void nowait_cont(const firmware_image *fw, void *context)
{
    auto *r = static_cast<nowait_result *>(context);
    r->size = fw ? fw->size : 0;
    r->same = fw && memcmp(fw->data, pattern, sizeof pattern) == 0;
    release_firmware(fw);
    complete(&r->done);
}
} // namespace

KTEST(firmware, nowait_delivers_to_the_callback)
{
    no_fallback guard;
    KT_EXPECT(make_test_file());
    static nowait_result r;
    init_completion(&r.done);
    KT_EXPECT_EQ(request_firmware_nowait(nullptr, true, "kt_fw.bin", nullptr, GFP_KERNEL, &r, nowait_cont), 0);
    wait_for_completion(&r.done);
    KT_EXPECT_EQ(r.size, 4096u);
    KT_EXPECT(r.same);
    init_completion(&r.done);
    KT_EXPECT_EQ(request_firmware_nowait(nullptr, true, "kt_missing.bin", nullptr, GFP_KERNEL, &r, nowait_cont), 0);
    wait_for_completion(&r.done);
    // The first request left 4096 here, so 0 shows that the callback ran again and was handed no
    // image.
    KT_EXPECT_EQ(r.size, 0u);
}

// The sysfs fallback, driven from here the way a user-space agent would:
// the request runs in a thread of its own, the test writes the device's
// "loading" and "data" files.
namespace {

// Shared between a case and its request thread. fb_start sets name and done, fb_thread stores the
// outcome before signalling, and the case must wait on done before it reads the outcome or starts
// another request with the same structure.
struct fb_request {
    const char *name;
    completion_event done;
    int ret;
    u32 size;
    u8 head[8];
    bool matches; // the whole image equals `big` up to its size
};

u8 big[5100];

int fb_thread(void *data)
{
    auto *r = static_cast<fb_request *>(data);
    const firmware_image *fw = nullptr;
    r->ret = request_firmware(&fw, r->name, nullptr);
    r->size = fw ? fw->size : 0;
    // The size is checked against the array first, so an image larger than expected counts as a
    // mismatch and the comparison cannot run past the end of big.
    r->matches = fw && fw->size <= sizeof big && memcmp(fw->data, big, fw->size) == 0;
    release_firmware(fw);
    complete(&r->done);
    return 0;
}

bool fb_start(fb_request *r, const char *name)
{
    r->name = name;
    // No case expects 1 as a result, so a value left over from an earlier request cannot pass for
    // the new one.
    r->ret = 1;
    init_completion(&r->done);
    return !IS_ERR_OR_NULL(kthread_run(fb_thread, r, "kt_fw_fallback"));
}

// Returns the bytes written or a negative error. pos is a by-value copy, so the offset that
// kernel_write advances is not seen by the caller.
ssize_t write_file(const char *path, const void *buf, size_t len, loff_t pos = 0)
{
    file *f = filp_open(path, (int)open_write_only, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t n = kernel_write(f, buf, len, &pos);
    fput(f);
    flush_delayed_fput();
    return n;
}

// Reads until the end of file, an error or len - 1 bytes, and ends the text with a zero. len must
// be at least 1, since len - 1 would wrap. For a file holding "1\n" the first read gives 2, the
// next 0, and the result is 2. An error after some bytes replaces the count, and a failed open
// leaves buf untouched.
ssize_t read_file(const char *path, char *buf, size_t len)
{
    file *f = filp_open(path, 0, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = 0;
    while ((size_t)n < len - 1) {
        ssize_t got = kernel_read(f, buf + n, len - 1 - (size_t)n, &pos);
        if (got <= 0) {
            if (got < 0)
                n = got;
            break;
        }
        n += got;
    }
    fput(f);
    flush_delayed_fput();
    buf[n > 0 ? n : 0] = 0;
    return n;
}

ssize_t write_str(const char *path, const char *s) { return write_file(path, s, strlen(s)); }

// sysfs and proc are not mounted while the suites run.
struct fs_mounts {
    bool ok;
    fs_mounts()
    {
        (void)boot_mkdir("/kt_fwsys", 0755);
        (void)boot_mkdir("/kt_fwproc", 0755);
        // proc is tried only after sysfs has mounted. The destructor unmounts both regardless and
        // ignores the results, so a case may return early when ok is false.
        ok = kt_mount_page("sysfs", "/kt_fwsys", "sysfs", 0, nullptr) == 0 &&
             kt_mount_page("proc", "/kt_fwproc", "proc", 0, nullptr) == 0;
    }
    ~fs_mounts()
    {
        (void)boot_umount("/kt_fwsys", 0);
        (void)boot_umount("/kt_fwproc", 0);
    }
};

// Waits up to two seconds for the request's device to appear.
bool wait_for_loading(const char *name)
{
    char path[96], buf[8];
    snprintf(path, sizeof path, "/kt_fwsys/class/firmware/%s/loading", name);
    for (int i = 0; i < 200; i++) {
        // Until the device exists the open fails and read_file returns a negative error, so a
        // positive count means that the file is there and readable.
        if (read_file(path, buf, sizeof buf) > 0)
            return true;
        msleep(10);
    }
    return false;
}

// Among the uevents heard since the listener opened, one naming `name` as
// its firmware with `keys` right after the FIRMWARE= key.
bool uevent_keys_follow(ktest::uevent_listener *heard, const char *name, const char *const *keys, int n)
{
    char want[64];
    snprintf(want, sizeof want, "FIRMWARE=%s", name);
    static char msg[2304];
    // The event may follow the files the caller waited for: keep listening.
    for (int tries = 0, len; tries < 100; tries++) {
        len = heard->next(msg, sizeof msg);
        if (len <= 0) {
            msleep(10);
            continue;
        }
        // A message is a run of zero-terminated strings; each step passes one string and its
        // terminator. strnlen is bounded by what remains, so an unterminated tail ends the walk.
        for (int off = 0; off < len; off += (int)strnlen(msg + off, (size_t)(len - off)) + 1) {
            if (strncmp(msg + off, want, (size_t)(len - off)) != 0)
                continue;
            // Moves past the match and its terminator: "FIRMWARE=kt_fb.bin" has 18 characters, so
            // off grows by 19 and stands on the next key.
            off += (int)strlen(want) + 1;
            int k = 0;
            for (; k < n && off < len; k++, off += (int)strnlen(msg + off, (size_t)(len - off)) + 1)
                if (strncmp(msg + off, keys[k], (size_t)(len - off)) != 0)
                    break;
            // k reaches n only if the keys came next, in the given order. A mismatch or the end of
            // the message leaves it short; this message is then dropped and later ones are still
            // tried.
            if (k == n)
                return true;
            break;
        }
    }
    return false;
}

} // namespace

KTEST(firmware, fallback_takes_the_bytes_user_space_writes)
{
    fs_mounts mounts;
    KT_EXPECT(mounts.ok);
    if (!mounts.ok)
        return;
    for (unsigned i = 0; i < sizeof big; i++)
        big[i] = (u8)(i * 13 + 1);
    static fb_request r;
    static ktest::uevent_listener heard;
    // Opened before the request starts, so the event announcing the device cannot slip by unheard.
    KT_EXPECT(heard.open());
    KT_EXPECT(fb_start(&r, "kt_fb.bin"));
    KT_EXPECT(wait_for_loading("kt_fb.bin"));
    const char *const keys[] = {"TIMEOUT=60", "ASYNC=0"};
    KT_EXPECT(uevent_keys_follow(&heard, "kt_fb.bin", keys, 2));
    heard.close();
    const char *loading = "/kt_fwsys/class/firmware/kt_fb.bin/loading";
    const char *data = "/kt_fwsys/class/firmware/kt_fb.bin/data";
    char buf[8];
    KT_EXPECT_EQ(write_str(loading, "1"), 1);
    KT_EXPECT(read_file(loading, buf, sizeof buf) == 2 && strcmp(buf, "1\n") == 0);
    // Junk that the second "1" must throw away.
    KT_EXPECT_EQ(write_file(data, "junkjunk", 8, 8000), 8);
    KT_EXPECT_EQ(write_str(loading, "1"), 1);
    // Out of order and across a page boundary: the size is the furthest byte.
    KT_EXPECT_EQ(write_file(data, big + 3000, 2100, 3000), 2100);
    // Ends at byte 3000, below the 5100 reached by the write before it, and must not shrink the
    // size.
    KT_EXPECT_EQ(write_file(data, big, 3000, 0), 3000);
    // Larger than the 5100 bytes expected: had the junk at 8000 survived the restart, the read
    // would fill the buffer and return 5199.
    KT_SCRATCH(char, back, [5200]);
    KT_EXPECT_EQ(read_file(data, back, sizeof back), 5100);
    KT_EXPECT(memcmp(back, big, 5100) == 0);
    // Ends the load, which lets the request thread return with the bytes written so far.
    KT_EXPECT_EQ(write_str(loading, "0"), 1);
    wait_for_completion(&r.done);
    KT_EXPECT_EQ(r.ret, 0);
    KT_EXPECT_EQ(r.size, 5100u);
    KT_EXPECT(r.matches);
    // The device went with the request.
    KT_EXPECT(read_file(loading, buf, sizeof buf) < 0);
}

KTEST(firmware, fallback_aborts_and_bad_values_give_enoent)
{
    fs_mounts mounts;
    KT_EXPECT(mounts.ok);
    if (!mounts.ok)
        return;
    static fb_request r;
    const char *const values[] = {"-1", "2", "0"}; // "0" before any "1" is unexpected too
    for (const char *v : values) {
        KT_EXPECT(fb_start(&r, "kt_fb_abort.bin"));
        KT_EXPECT(wait_for_loading("kt_fb_abort.bin"));
        // Compares pointers, not text, so the capability check runs in the first round only. The
        // refused write must leave the request waiting, since the "-1" below is what has to end
        // it.
        if (v == values[0]) {
            // Only a holder of the raw-I/O capability may feed the bytes.
            credentials *c = prepare_creds();
            KT_EXPECT(c != nullptr);
            if (c) {
                cap_lower(c->cap_effective, CAP_SYS_RAWIO);
                // The test drops the capability from a copy and wears that copy for one write. Its
                // own credentials come back before the copy's reference is put.
                const credentials *old = override_creds(c);
                KT_EXPECT_EQ(write_file("/kt_fwsys/class/firmware/kt_fb_abort.bin/data", "x", 1), -EPERM);
                revert_creds(old);
                put_cred(c);
            }
        }
        // The write itself succeeds and reports its full length, 2 for "-1", even though the value
        // ends the request with -ENOENT.
        KT_EXPECT_EQ(write_str("/kt_fwsys/class/firmware/kt_fb_abort.bin/loading", v), (ssize_t)strlen(v));
        wait_for_completion(&r.done);
        KT_EXPECT_EQ(r.ret, -ENOENT);
        KT_EXPECT(r.size == 0);
    }
    // A reboot aborts every waiting request.
    KT_EXPECT(fb_start(&r, "kt_fb_reboot.bin"));
    KT_EXPECT(wait_for_loading("kt_fb_reboot.bin"));
    fw_kill_pending_requests(false);
    wait_for_completion(&r.done);
    KT_EXPECT_EQ(r.ret, -ENOENT);
}

KTEST(firmware, fallback_timeout_and_switches)
{
    fs_mounts mounts;
    KT_EXPECT(mounts.ok);
    if (!mounts.ok)
        return;
    char buf[16];
    // A negative timeout is accepted but stored as 0, as the read back shows.
    KT_EXPECT_EQ(write_str("/kt_fwsys/class/firmware/timeout", "-5"), 2);
    KT_EXPECT(read_file("/kt_fwsys/class/firmware/timeout", buf, sizeof buf) > 0 && strcmp(buf, "0\n") == 0);
    KT_EXPECT_EQ(write_str("/kt_fwsys/class/firmware/timeout", "1"), 1);
    static fb_request r;
    KT_EXPECT(fb_start(&r, "kt_fb_late.bin"));
    KT_EXPECT(wait_for_loading("kt_fb_late.bin"));
    // Nothing is written to the device, so the one-second timeout set above ends the wait, with
    // -ETIMEDOUT and not the -ENOENT of an abort.
    wait_for_completion(&r.done);
    KT_EXPECT_EQ(r.ret, -ETIMEDOUT);
    (void)write_str("/kt_fwsys/class/firmware/timeout", "60");
    // The 60 has to be back in place: the event check in the case above expects TIMEOUT=60.
    KT_EXPECT(read_file("/kt_fwsys/class/firmware/timeout", buf, sizeof buf) > 0 && strcmp(buf, "60\n") == 0);

    // Switched off: the direct path's error at once, and no device.
    KT_EXPECT_EQ(write_str("/kt_fwproc/sys/kernel/firmware_config/ignore_sysfs_fallback", "1"), 1);
    // There is no wait_for_loading here because no device is to appear; the thread finishes by
    // itself.
    KT_EXPECT(fb_start(&r, "kt_fb_off.bin"));
    wait_for_completion(&r.done);
    KT_EXPECT_EQ(r.ret, -ENOENT);
    KT_EXPECT_EQ(write_str("/kt_fwproc/sys/kernel/firmware_config/ignore_sysfs_fallback", "2"), -EINVAL);
    KT_EXPECT_EQ(write_str("/kt_fwproc/sys/kernel/firmware_config/ignore_sysfs_fallback", "0"), 1);
    // A no_fallback guard that failed to restore the switch would leave 0 here.
    KT_EXPECT(read_file("/kt_fwproc/sys/kernel/firmware_config/force_sysfs_fallback", buf, sizeof buf) > 0 &&
              strcmp(buf, "1\n") == 0);
}
