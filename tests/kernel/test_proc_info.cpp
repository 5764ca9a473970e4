// The system-wide counter and registry files of /proc, read through the
// file operations a reader gets: their line order and the layouts tools
// parse.
#include <morvu/tty.h>
#include <morvu/ktest.h>
#include <morvu/console.h>
#include <morvu/irq.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/math64.h>
#include <morvu/mm.h>
#include <morvu/mutex.h>
#include <morvu/proc_fs.h>
#include <morvu/smp.h>
#include <morvu/vmalloc.h>
#include "ktest_proc.h"
#include "ktest_threads.h"
#include "../../fs/proc/info_counters.h"
#include "ktest_assert.h"
#include "ktest_scratch.h"

namespace {

// The case's own, from ktest::case_buffer.
constexpr unsigned long TEXT_SIZE = 8192;
// Each case that reads a file sets this pointer again before its first read, so no case relies on
// a buffer left by an earlier one. Every read replaces the text, and pointers into it go stale
// with it.
char *text;

// The line that starts with prefix, or null.
const char *line_at(const char *buf, const char *prefix)
{
    // The prefix is tried only at the start of buf and just after each newline, so a match in
    // mid-line does not count. A prefix that ends in a newline pins the whole line. When the last
    // line has no newline, strchr gives null and the loop ends.
    const size_t n = strlen(prefix);
    for (const char *p = buf; p && *p;) {
        if (!strncmp(p, prefix, n))
            return p;
        p = strchr(p, '\n');
        if (p)
            p++;
    }
    return nullptr;
}

// Counts newlines, not text runs, so a last line without its newline is left out of the count.
unsigned count_lines(const char *buf)
{
    unsigned n = 0;
    for (const char *p = buf; (p = strchr(p, '\n')); p++)
        n++;
    return n;
}

// Reads a decimal number at *p, moving past it; false without digits.
bool take_number(const char **p, unsigned long long *v)
{
    // Works on a copy, so without digits both *p and *v stay as they were. From "12 kB" it stores
    // 12 and leaves *p at " kB".
    const char *s = *p;
    if (*s < '0' || *s > '9')
        return false;
    unsigned long long x = 0;
    while (*s >= '0' && *s <= '9')
        x = x * 10 + (unsigned)(*s++ - '0');
    *v = x;
    *p = s;
    return true;
}

// Steps over lit when the text at *p starts with it, and otherwise leaves *p alone. That lets
// callers chain calls with && and use a refusal as the end of a loop, as the interrupt counts do.
bool take(const char **p, const char *lit)
{
    const size_t n = strlen(lit);
    if (strncmp(*p, lit, n))
        return false;
    *p += n;
    return true;
}

// "N.NN": seconds and hundredths.
bool take_hundredths(const char **p, unsigned long long *whole)
{
    unsigned long long frac;
    const char *s = *p;
    // The tests run left to right, so s[1] is read only once s[0] is known to be a digit and not
    // the end of the text. "0.5" fails here for want of a second digit.
    if (!take_number(&s, whole) || !take(&s, ".") || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9')
        return false;
    const char *two = s;
    // take_number swallows every digit it finds, so the end must lie exactly two past the point:
    // "0.05" passes, while "0.123" ends three past it and fails. *p moves only on success, though
    // *whole may already have been written.
    if (!take_number(&s, &frac) || s != two + 2)
        return false;
    *p = s;
    return true;
}

// Gives the load average case a fresh process id. The mark comes before the exit because do_exit
// does not return.
int exiting_thread(void *arg)
{
    ktest::mark_done(static_cast<int *>(arg));
    do_exit(0);
}

} // namespace

KTEST(proc_info, meminfo_lines_in_order_with_labels_and_eight_columns)
{
    KT_ASSERT(ktest::case_buffer(&text, TEXT_SIZE));
    // Each label is padded to 16 characters, so the number field starts at the same column in
    // every row.
    static constexpr const char *labels[] = {
        "MemTotal:       ", "MemFree:        ", "MemAvailable:   ", "Buffers:        ", "Cached:         ",
        "SwapCached:     ", "Active:         ", "Inactive:       ", "Active(anon):   ", "Inactive(anon): ",
        "Active(file):   ", "Inactive(file): ", "Unevictable:    ", "Mlocked:        ", "SwapTotal:      ",
        "SwapFree:       ", "Dirty:          ", "Writeback:      ", "AnonPages:      ", "Mapped:         ",
        "Shmem:          ", "KReclaimable:   ", "Slab:           ", "SReclaimable:   ", "SUnreclaim:     ",
        "KernelStack:    ", "PageTables:     ", "NFS_Unstable:   ", "Bounce:         ", "WritebackTmp:   ",
        "CommitLimit:    ", "Committed_AS:   ", "VmallocTotal:   ", "VmallocUsed:    ", "VmallocChunk:   ",
        "Percpu:         ",
    };
    KT_EXPECT(ktest::proc_test_read("meminfo", text, TEXT_SIZE) > 0);
    KT_EXPECT_EQ(count_lines(text), 36u);
    // One pointer walks the whole text and each row must start where the last one ended, so a
    // missing, extra or swapped row fails the label check.
    const char *p = text;
    unsigned long long total = 0;
    for (const char *label : labels) {
        KT_EXPECT(!strncmp(p, label, 16));
        // A wrong label ends the case, since the fixed step of 16 below would otherwise land at an
        // unknown place, perhaps past the end of the text.
        if (strncmp(p, label, 16))
            return;
        p += 16;
        // Right-aligned in at least 8 columns.
        const char *start = p;
        while (*p == ' ')
            p++;
        unsigned long long v = 0;
        KT_EXPECT(take_number(&p, &v));
        KT_EXPECT(p - start >= 8);
        // Padding is allowed only to reach the width of 8. "       0" is 8 wide and may start with
        // spaces; a nine-digit number is 9 wide and must start with its first digit.
        KT_EXPECT(p - start == 8 || *start != ' ');
        KT_EXPECT(take(&p, " kB\n"));
        // Compares pointers, not text: the loop variable holds the same pointer as the first
        // element only on the first turn, which is the MemTotal row.
        if (label == labels[0])
            total = v;
    }
    KT_EXPECT_EQ(*p, 0);
    // The counter is in pages and the file in kB, at 4 kB a page: 1000 pages must read as 4000.
    KT_EXPECT_EQ(total, (unsigned long long)_totalram_pages * 4);
    KT_EXPECT(line_at(text, "NFS_Unstable:          0 kB\n") != nullptr);
    KT_EXPECT(line_at(text, "SwapTotal:             0 kB\n") != nullptr);
}

// Buffers and the swap cache counted apart from the file pages can exceed
// them for a moment; Cached then reads 0, not a huge unsigned figure.
KTEST(proc_info, meminfo_cached_never_goes_negative)
{
    meminfo_values v;
    // Interrupts stay off here while the page count is false, so no handler on this processor can
    // run and see or use it.
    const unsigned long flags = arch_local_irq_save();
    const long file = global_node_page_state(NR_FILE_PAGES);
    // Brings the count to -3 whatever it was: with 10 file pages the change is -13. Buffers and
    // swap cache then surely exceed it.
    mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, -file - 3);
    meminfo_figures(&v);
    // Undoes the change by adding the opposite amount instead of storing the old count, so it
    // cancels just what this case took away.
    mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, file + 3);
    arch_local_irq_restore(flags);
    // Checked only after the counter is repaired and interrupts are back, so a failure report
    // never runs with the false count in place.
    KT_EXPECT_EQ(v.cached, 0ul);
    // One page more than buffers and swap cache is one cached page.
    const unsigned long flags2 = arch_local_irq_save();
    const long file2 = global_node_page_state(NR_FILE_PAGES);
    // This first call only supplies the current buffer and swap cache figures from which the
    // change is worked out; the second one takes the figures under test.
    meminfo_figures(&v);
    // With 20 buffer pages, no swap cache and 50 file pages the change is 20 + 1 - 50 = -29. That
    // leaves 21 file pages, one more than the buffers, so cached must be 1.
    const long delta = (long)(v.swapcache + v.info.bufferram) + 1 - file2;
    mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, delta);
    meminfo_figures(&v);
    mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, -delta);
    arch_local_irq_restore(flags2);
    KT_EXPECT_EQ(v.cached, 1ul);
}

KTEST(proc_info, stat_has_one_interrupt_count_per_number_and_zeros_for_gaps)
{
    KT_ASSERT(ktest::case_buffer(&text, TEXT_SIZE));
    KT_EXPECT(ktest::proc_test_read("stat", text, TEXT_SIZE) > 0);
    KT_EXPECT(!strncmp(text, "cpu  ", 5));
    const char *cpu0 = line_at(text, "cpu0 ");
    KT_EXPECT(cpu0 != nullptr);
    const char *intr = line_at(text, "intr ");
    KT_EXPECT(intr != nullptr);
    // Both pointers are used from here on, so a missing line ends the case after its failure is
    // recorded.
    if (!intr || !cpu0)
        return;
    // Ten times per processor line.
    const char *p = cpu0 + 4;
    // p stands on the space after "cpu0", so each turn takes one space and one number. The newline
    // check after the loop then rules out an eleventh field.
    for (int i = 0; i < 10; i++) {
        unsigned long long v = 0;
        KT_EXPECT(take(&p, " ") && take_number(&p, &v));
    }
    KT_EXPECT_EQ(*p, '\n');

    p = intr + 5;
    unsigned long long v = 0;
    // The first number after "intr " is the total; it is read only to step over it, and the counts
    // per number follow.
    KT_EXPECT(take_number(&p, &v));
    unsigned int irq = 0, bad = 0, gaps = 0;
    while (take(&p, " ")) {
        KT_EXPECT(take_number(&p, &v));
        // When irq itself is allocated, irq_next_allocated gives irq back, so any other answer
        // marks a gap. The range test comes first so that a line with too many fields does not ask
        // about numbers beyond nr_irqs.
        if (irq < nr_irqs && irq_next_allocated(irq) != irq) {
            gaps++;
            // Adds 1 for each gap with a count other than zero. The total is checked once after
            // the loop, so a bad line does not report every field.
            bad += v != 0;
        }
        irq++;
    }
    KT_EXPECT_EQ(*p, '\n');
    // irq went up once per field, so it now holds the number of fields, which must match the whole
    // range with gaps included.
    KT_EXPECT_EQ(irq, nr_irqs);
    KT_EXPECT_EQ(bad, 0u);
    // The boot leaves gaps, so the zero runs were printed.
    KT_EXPECT(gaps > 16u);

    // Steps over the newline of the interrupt line. From here the lines are taken strictly one
    // after another, so their order is checked too.
    const char *rest = p + 1;
    static constexpr const char *order[] = {"ctxt ", "btime ", "processes ", "procs_running ", "procs_blocked ",
                                            "softirq "};
    for (const char *name : order) {
        KT_EXPECT(take(&rest, name));
        KT_EXPECT(take_number(&rest, &v));
        // The thread doing the read is itself running, so procs_running cannot be 0.
        if (name == order[3])
            KT_EXPECT(v >= 1);
        // The softirq line goes on with its vectors after the total, so its newline is not taken
        // here.
        if (name != order[5])
            KT_EXPECT(take(&rest, "\n"));
    }
    // The softirq total, then the ten vectors adding up to it.
    unsigned long long sum = 0;
    // v still holds the number read last in the loop above, the softirq total; the next loop
    // overwrites it.
    const unsigned long long total = v;
    for (int i = 0; i < 10; i++) {
        KT_EXPECT(take(&rest, " ") && take_number(&rest, &v));
        sum += v;
    }
    KT_EXPECT_EQ(sum, total);
    // The final newline must be all that is left, so the softirq line is also the last line of the
    // file.
    KT_EXPECT_STREQ(rest, "\n");
}

KTEST(proc_info, uptime_loadavg_and_softirqs_layouts)
{
    KT_ASSERT(ktest::case_buffer(&text, TEXT_SIZE));
    KT_EXPECT(ktest::proc_test_read("uptime", text, TEXT_SIZE) > 0);
    // Taken after the read, so the clock can only be at or ahead of the figure in the file.
    const u64 now = div_u64((u64)ktime_get_boottime(), 1000000000u);
    const char *p = text;
    unsigned long long up = 0, idle = 0;
    KT_EXPECT(take_hundredths(&p, &up) && take(&p, " ") && take_hundredths(&p, &idle) && take(&p, "\n"));
    KT_EXPECT_EQ(*p, 0);
    // Allows one second to turn over between read and clock: a file showing 99 with the clock at
    // 100 passes, 98 does not, and neither does 101.
    KT_EXPECT(up <= now && up + 1 >= now);
    // Only whole seconds are compared; the hundredths were checked for their two digits and then
    // dropped.
    KT_EXPECT(idle <= up);

    // The last field is the newest process id: that of a thread just made.
    static int exited;
    // Static, so the address handed to the thread stays valid whatever this function does. It must
    // be reset by hand, as a static keeps its value if the case runs again.
    exited = 0;
    const int pid = start_kernel_thread_fn(exiting_thread, &exited, SIGCHLD);
    KT_EXPECT(pid > 1);
    KT_EXPECT(ktest::proc_test_read("loadavg", text, TEXT_SIZE) > 0);
    p = text;
    unsigned long long v = 0, running = 0, threads = 0;
    for (int i = 0; i < 3; i++)
        KT_EXPECT(take_hundredths(&p, &v) && take(&p, " "));
    KT_EXPECT(take_number(&p, &running) && take(&p, "/") && take_number(&p, &threads) && take(&p, " "));
    KT_EXPECT(running >= 1);
    KT_EXPECT_EQ(threads, (unsigned long long)nr_threads);
    KT_EXPECT(take_number(&p, &v) && take(&p, "\n"));
    KT_EXPECT_EQ(*p, 0);
    // v was reused for the load figures and by now holds the last field, which must be the id
    // returned for the thread started above.
    KT_EXPECT_EQ(v, (unsigned long long)pid);
    // Waits for the thread's mark only if one was started; otherwise nothing would ever set it.
    if (pid > 1)
        ktest::idle_until(&exited, 1);

    KT_EXPECT(ktest::proc_test_read("softirqs", text, TEXT_SIZE) > 0);
    // One heading line and one line for each of the ten vectors.
    KT_EXPECT_EQ(count_lines(text), 11u);
    // The 46 characters are the 32 of the heading with its newline and the 14 of the first row's
    // label, so HI must come right below the heading.
    KT_EXPECT(!strncmp(text, "                    CPU0       \n          HI: ", 46));
    KT_EXPECT(line_at(text, "       TIMER: ") != nullptr);
    KT_EXPECT(line_at(text, "     HRTIMER: ") != nullptr);
    const char *rcu = line_at(text, "         RCU: ");
    // strlen runs to the end of the whole text, so this also demands that RCU is the last row: 12
    // for the name, 1 for the colon, 11 for the count column and 1 for the newline.
    KT_EXPECT(rcu != nullptr && strlen(rcu) == 12 + 1 + 11 + 1);
}

KTEST(proc_info, devices_lists_character_majors_in_order_then_block_majors)
{
    KT_ASSERT(ktest::case_buffer(&text, TEXT_SIZE));
    KT_EXPECT(ktest::proc_test_read("devices", text, TEXT_SIZE) > 0);
    KT_EXPECT(!strncmp(text, "Character devices:\n  1 mem\n", 27));
    // The block part names the extended-number major among the others.
    const char *block = strstr(text, "\nBlock devices:\n");
    KT_EXPECT(block != nullptr);
    // Searching from block keeps character majors out of the match. block points at the newline
    // before the heading, so line_at sees an empty line first and moves on.
    KT_EXPECT(block && line_at(block, "259 blkext\n") != nullptr);
    // Majors rise line by line.
    const char *p = text + strlen("Character devices:\n");
    unsigned long long last = 0, major;
    unsigned lines = 0;
    // The empty line before the block heading ends the walk, since only there does a line start
    // with a newline.
    while (*p != '\n') {
        while (*p == ' ')
            p++;
        KT_EXPECT(take_number(&p, &major));
        // Equal majors are accepted, as two entries may share one major; only a fall is an error.
        KT_EXPECT(major >= last);
        last = major;
        p = strchr(p, '\n');
        if (!p)
            return;
        p++;
        lines++;
    }
    KT_EXPECT(lines >= 2);
    KT_EXPECT(line_at(text, " 10 misc\n") != nullptr);

    // The same buffer is filled again here, so p and block must not be used after this point.
    KT_EXPECT(ktest::proc_test_read("filesystems", text, TEXT_SIZE) > 0);
    KT_EXPECT(line_at(text, "nodev\tproc\n") != nullptr);
    KT_EXPECT(line_at(text, "nodev\ttmpfs\n") != nullptr);
}

namespace {

// Does nothing with its text, so anything logged while the test consoles are on the list goes
// nowhere through them.
void quiet_write(log_console *, const char *, unsigned int) {}
// Its presence, not its result, matters: a console with a read operation shows R in the abilities
// column.
int some_read(log_console *, char *, unsigned int) { return 0; }

tty_driver console_tty;
tty_driver *console_device(log_console *, int *index)
{
    *index = 2;
    return &console_tty;
}

} // namespace

KTEST(proc_info, consoles_show_abilities_flags_and_the_device_number)
{
    KT_ASSERT(ktest::case_buffer(&text, TEXT_SIZE));
    // Two consoles put on the list by hand (registration would also enable
    // and announce them): one with a terminal device, one without.
    static log_console with_dev = {};
    static log_console plain = {};
    strcpy(with_dev.name, "ktc");
    with_dev.index = 3;
    with_dev.write = quiet_write;
    with_dev.read = some_read;
    with_dev.device = console_device;
    with_dev.flags = CON_ENABLED | CON_BRL | CON_ANYTIME;
    strcpy(plain.name, "ktplain");
    plain.index = 12;
    plain.write = quiet_write;
    plain.flags = CON_CONSDEV | CON_BOOT | CON_PRINTBUFFER;
    console_tty.major = 4;
    console_tty.minor_start = 64;

    // The list is changed under the console lock. Both next pointers are set before the head
    // moves, so the chain is whole when with_dev becomes its first entry, followed by plain and
    // the old head.
    console_lock();
    plain.next = console_drivers;
    with_dev.next = &plain;
    console_drivers = &with_dev;
    console_unlock();

    const long n = ktest::proc_test_read("consoles", text, TEXT_SIZE);

    console_lock();
    // plain.next still holds the old head, so this one store takes both test consoles off again.
    console_drivers = plain.next;
    console_unlock();

    // Judged only after the consoles are off the list, so a failure cannot leave them linked in.
    KT_EXPECT(n > 0);
    // The first console has read and write, and its enabled, braille and anytime flags give E, b
    // and a in fixed places. The second has no read and no device function, so it shows a dash for
    // R and no number at the end.
    static constexpr char expected[] = "ktc3                RW- (E   ba)    4:66\n"
                                       "ktplain12           -W- ( CBp  )\n";
    // Compares only the start, without the closing null, because the machine's own consoles follow
    // the two test lines.
    KT_EXPECT(!strncmp(text, expected, sizeof expected - 1));
}

namespace {

// The data pointer is the driver itself, so the text shows which driver the file was made for.
int ktd_proc_show(seq_file *m, void *data)
{
    seq_printf(m, "driver %s\n", static_cast<tty_driver *>(data)->driver_name);
    return 0;
}
constexpr tty_operations ktd_ops = {.proc_show = ktd_proc_show};
constexpr tty_operations ktd_silent_ops = {};

} // namespace

KTEST(proc_info, tty_drivers_split_ranges_at_majors_and_driver_files_come_and_go)
{
    KT_ASSERT(ktest::case_buffer(&text, TEXT_SIZE));
    // A serial range that crosses from major 200 into 201, and a one-line
    // driver of an unknown type; put on the list by hand.
    static tty_driver cross = {}, single = {};
    cross.driver_name = "ktd";
    cross.name = "ttyK";
    cross.major = 200;
    // The range starts one below the last minor: of four lines, 1048574 and 1048575 belong to
    // major 200, and the other two go on as minors 0 and 1 of major 201.
    cross.minor_start = (int)MINORMASK - 1;
    cross.num = 4;
    cross.type = TTY_TYPE_SERIAL;
    cross.ops = &ktd_ops;
    single.name = "ttyQ";
    single.major = 7;
    single.minor_start = 3;
    single.num = 1;
    // A type with no name of its own is printed as numbers, here type:9.2 with the subtype set
    // below. With driver_name left null, the name column reads "unknown".
    single.type = 9;
    single.subtype = 2;
    single.ops = &ktd_silent_ops;
    mutex_lock(&tty_table_mutex);
    list_add(&cross.driver_list, &tty_driver_list);
    // list_add puts an entry at the head, so single, added last, comes out ahead of cross.
    list_add(&single.driver_list, &tty_driver_list);
    mutex_unlock(&tty_table_mutex);

    const long n = ktest::proc_test_read("tty/drivers", text, TEXT_SIZE);
    KT_EXPECT(n > 0);
    static constexpr char expected[] =
                       "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
                       "/dev/console         /dev/console    5       1 system:console\n"
                       "/dev/ptmx            /dev/ptmx       5       2 system\n"
                       "unknown              /dev/ttyQ       7       3 type:9.2\n"
                       "ktd                  /dev/ttyK     200 1048574-1048575 serial\n"
                       "ktd                  /dev/ttyK     201 0-1 serial\n";
    KT_EXPECT(!strncmp(text, expected, sizeof expected - 1));

    // Only a named driver with a show operation gets a file.
    tty_driver_proc_add(&single);
    // single lacks both a driver name and a show operation, so the call must leave it without an
    // entry.
    KT_EXPECT(single.proc_entry == nullptr);
    tty_driver_proc_add(&cross);
    KT_EXPECT(cross.proc_entry != nullptr);
    KT_EXPECT(ktest::proc_test_read("tty/driver/ktd", text, TEXT_SIZE) > 0);
    KT_EXPECT_STREQ(text, "driver ktd\n");
    // Removal must clear the pointer in the driver and also take the name out of the directory, so
    // both are checked.
    tty_driver_proc_remove(&cross);
    KT_EXPECT(cross.proc_entry == nullptr);
    KT_EXPECT(!ktest::proc_test_exists("tty/driver/ktd"));

    // Both drivers leave under the mutex that guarded their insertion, so the list holds no test
    // entries once the case ends.
    mutex_lock(&tty_table_mutex);
    list_del(&single.driver_list);
    list_del(&cross.driver_list);
    mutex_unlock(&tty_table_mutex);
}

KTEST(proc_info, dma_lists_claimed_channels_and_vmallocinfo_lists_areas)
{
    KT_ASSERT(ktest::case_buffer(&text, TEXT_SIZE));
    KT_EXPECT_EQ(request_dma(5, "ktdma"), 0);
    KT_EXPECT(ktest::proc_test_read("dma", text, TEXT_SIZE) > 0);
    // Channel numbers are right-aligned in two columns, hence the space before the 5.
    KT_EXPECT(line_at(text, " 5: ktdma\n") != nullptr);
    free_dma(5);
    // Zero bytes are accepted here, unlike in the first read, since an empty list is a fair answer
    // once the channel is free.
    KT_EXPECT(ktest::proc_test_read("dma", text, TEXT_SIZE) >= 0);
    KT_EXPECT(line_at(text, " 5: ktdma\n") == nullptr);

    void *area = vmalloc(4096);
    KT_EXPECT(area != nullptr);
    KT_EXPECT(ktest::proc_test_read("vmallocinfo", text, TEXT_SIZE) > 0);
    // One page was asked for, but the area shows 8192 bytes: 4096 of memory and a 4096 guard page.
    // The pages field below counts only the page with memory behind it, so it reads 1.
    KT_EXPECT(strstr(text, "    8192 ") != nullptr);
    KT_EXPECT(strstr(text, " pages=1 vmalloc\n") != nullptr);
    vfree(area);
}
