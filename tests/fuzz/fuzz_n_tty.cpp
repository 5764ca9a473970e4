// N_TTY's wire input: characters with flag bytes 0 to 5, interleaved with
// arbitrary settings records and lock masks, reads of random sizes through
// the continuation protocol, flushes and injected bytes. The input ring and
// the echo ring stay within their sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/tty.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include "../../drivers/tty/n_tty_state.h"
#include "fuzz_tty_line.h"

namespace {
int room;
int fake_write(tty_struct *, const u8 *, int count) { return count < room ? count : room; }
unsigned int fake_room(tty_struct *) { return unsigned(room); }
constexpr tty_operations fuzz_ops = {.write = fake_write, .write_room = fake_room};

tty_struct tty;
tty_port port;
tty_driver driver;

void setup() { fuzz_tty_driver_setup(&driver, &fuzz_ops); }

void line_new() { fuzz_tty_line_new(&tty, &driver, &port); }

void check()
{
    auto *ld = static_cast<n_tty_state *>(tty.ldisc_data);
    if (ld->read_head - ld->read_tail > N_TTY_BUF_SIZE)
        abort();
    if (ld->echo_head - ld->echo_tail > N_TTY_BUF_SIZE)
        abort();
    // Only canonical mode keeps the end of the last line.
    if (ld->icanon && ld->canon_head - ld->read_tail > ld->read_head - ld->read_tail)
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    line_new();
    ldisc_instance *inst = tty.ldisc;
    size_t i = 0;
    while (i < size) {
        u8 op = data[i++];
        switch (op % 6) {
        case 0: { // characters with flags
            u8 n = i < size ? data[i++] : 0;
            u8 cp[256], fp[256];
            int k = 0;
            for (; k < n && i + 1 < size; k++) {
                cp[k] = data[i++];
                fp[k] = data[i++] % 6;
            }
            tty_ldisc_receive_buf(inst, cp, fp, k);
            break;
        }
        case 1: { // settings and lock mask
            if (i + 2 * sizeof(termios_record) > size) {
                i = size;
                break;
            }
            termios_record t, lock;
            memcpy(&lock, data + i, sizeof(lock));
            memcpy(&t, data + i + sizeof(lock), sizeof(t));
            i += 2 * sizeof(termios_record);
            tty.termios_locked = lock;
            tty.termios_locked.c_line = 0;
            t.c_lflag &= ~EXTPROC;
            tty_set_termios(&tty, &t);
            break;
        }
        case 2: { // a read of a random size, never one that would sleep
            size_t want = i < size ? data[i++] * 20u : 1;
            auto *ld = static_cast<n_tty_state *>(tty.ldisc_data);
            // A raw read waits until VMIN bytes (or as many as asked) are in.
            u32 have = ld->icanon ? ld->canon_head - ld->read_tail : ld->commit_head - ld->read_tail;
            u32 need = ld->icanon ? 1 : tty.termios.c_cc[VMIN] ? tty.termios.c_cc[VMIN] : 1;
            if (!have || (!ld->icanon && have < need && have < want))
                break;
            u8 buf[5200];
            void *cookie = nullptr;
            size_t off = 0;
            do {
                ssize_t r = inst->ops->read(&tty, nullptr, buf + off, want - off, &cookie, off);
                if (r < 0)
                    abort();
                off += size_t(r);
                if (off > want)
                    abort();
            } while (cookie);
            break;
        }
        case 3:
            tty_perform_flush(&tty, TCIFLUSH) == 0 ? (void)0 : abort();
            break;
        case 4: { // an injected byte, as TIOCSTI does
            u8 c = i < size ? data[i++] : 0;
            tty_buffer_lock_exclusive(&port);
            tty_ldisc_receive_buf(inst, &c, nullptr, 1);
            tty_buffer_unlock_exclusive(&port);
            break;
        }
        case 5: { // driver room, then a write that drains the echoes
            room = 3 + (i < size ? data[i++] * 16 : 0);
            inst->ops->write(&tty, nullptr, reinterpret_cast<const u8 *>("w\n"), 2);
            break;
        }
        }
        check();
    }
    tty_ldisc_release(&tty);
    tty_port_destroy(&port);
    return 0;
}
