// A 16550-family register model behind a port's register hooks: the
// variants differ in the registers detection probes (EFR, the 64-byte FIFO
// bit, National bank 2, the unit-enable bit, 16C950 indexed registers).
#pragma once
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include <morvu/serial_8250.h>

// Imitates the registers of several 16550-family UARTs, so driver code can run without hardware.
// port() binds the embedded port slot to the model; from then on hook_in and hook_out find the
// model through private_data and pass each access to read or write. Both decode the offset
// together with the last LCR value, because the top LCR bit and some whole LCR values put other
// registers at the same offsets. Tests set kind and the public fields to choose a variant or a
// condition, and read tx, divisors and the registers to see what the driver did.
struct uart_model {
    enum kind_t { K16550A, K16650, KFSL64, K16750, KU6, KNATSEMI, K16C950, KSTUCK_UUE, KABSENT, KFLOATING } kind = K16550A;
    // Data-path extras: what went out on THR, error bits the next LSR read
    // reports once, a transmitter that stays busy, and THRE interrupts that
    // only the first enable raises (the THRE erratum).
    std::string tx;
    u8 lsr_once = 0;
    bool tx_busy = false;
    bool thre_once_only = false;
    bool thre_pending = false;
    // Counts the times the transmit interrupt goes from off to on while the transmitter is idle.
    int thri_enables = 0;
    unsigned int fifo = 16;
    u8 ier = 0, lcr = 0, mcr = 0, scr = 0, efr = 0, fcr = 0, dll = 0, dlm = 0, excr2 = 0, acr = 0;
    u8 icr_index = 0;
    u8 id3 = 0x52, rev = 0x01;
    std::deque<u8> rx;
    std::vector<u32> divisors; // every divisor written, DLM:DLL after a DLM write
    serial8250_port up{};

    bool has_efr() const { return kind == K16650 || kind == K16C950; }
    // Valid only after port() has stored the pointer, and the model must not be moved or copied
    // after that.
    static uart_model *of(uart_port *p) { return reinterpret_cast<uart_model *>(p->private_data); }

    unsigned int read(int off)
    {
        if (kind == KABSENT)
            return 0;
        if (kind == KFLOATING)
            return 0xff;
        // K16650 shows EFR at offset 2 whenever the top LCR bit is set, while K16C950 does so only
        // at LCR 0xbf.
        bool efr_window = has_efr() && (lcr == 0xbf || kind == K16650);
        if (off == 2 && (lcr & 0x80)) {
            if (efr_window)
                return efr;
            if (kind == KFSL64 && lcr == 0x80)
                return 0;
        }
        // 0xe0 also has the top bit set, so this bank is decoded before the divisor latch. Its
        // offsets 0 and 1 fall through to the latch below.
        if (lcr == 0xe0 && kind == KNATSEMI) {
            if (off == 2)
                return mcr & 0x10 ? 0x10 : 0; // EXCR1 mirrors the loop bit
            if (off == 4)
                return excr2;
        }
        if (lcr & 0x80) {
            if (off == 0) return dll;
            if (off == 1) return dlm;
        }
        switch (off) {
        case 0: {
            if (rx.empty()) return 0;
            u8 c = rx.front();
            rx.pop_front();
            return c;
        }
        case 1: return kind == KSTUCK_UUE ? (ier | 0x40) : ier;
        // 0x01 means nothing is pending. Received data outranks the transmit interrupt, and
        // reporting the latter clears it, so a second read no longer shows it.
        case 2: {
            u8 iir = 0x01;
            if ((ier & 0x01) && !rx.empty())
                iir = 0x04;
            else if ((ier & 0x02) && thre_pending) {
                iir = 0x02;
                thre_pending = false;
            }
            if (fcr & 0x01) iir |= 0xc0;
            // K16750 reports its 64-byte FIFO only if the bit was written while the top LCR bit
            // was set.
            if ((fcr & 0x20) && (kind == KFSL64 || (kind == K16750 && fcr_dlab_64)))
                iir |= 0x20;
            return iir;
        }
        case 3: return lcr;
        case 4: return mcr;
        case 5: {
            // With ACR bit 0x40 set, this offset reads the indexed registers instead of the line
            // status.
            if (kind == K16C950 && (acr & 0x40))
                return icr_read();
            // 0x01 is data ready and 0x60 is transmitter empty: one waiting byte on an idle line
            // reads 0x61.
            u8 lsr = u8((rx.empty() ? 0 : 0x01) | (tx_busy ? 0 : 0x60) | lsr_once);
            lsr_once = 0;
            return lsr;
        }
        case 6: return (mcr & 0x10) ? loop_msr() : 0xb0;
        case 7: return scr;
        }
        return 0;
    }
    bool fcr_dlab_64 = false;
    // In loop-back the MCR outputs come back as MSR inputs: MCR 0x13 (loop, RTS, DTR) reads as
    // 0x30 (CTS, DSR).
    u8 loop_msr() const
    {
        u8 m = 0;
        if (mcr & 0x02) m |= 0x10; // RTS -> CTS
        if (mcr & 0x01) m |= 0x20; // DTR -> DSR
        if (mcr & 0x04) m |= 0x40; // OUT1 -> RI
        if (mcr & 0x08) m |= 0x80; // OUT2 -> DCD
        return m;
    }
    u8 icr_read() const
    {
        switch (icr_index) {
        case 0x08: return 0x16;
        case 0x09: return 0xc9;
        case 0x0a: return id3;
        case 0x0b: return rev;
        }
        return 0;
    }
    void write(int off, int v)
    {
        u8 b = u8(v);
        if (kind == KABSENT)
            return;
        // LCR is handled before the banks, otherwise a driver could not leave bank 0xe0, whose
        // branch drops other writes.
        if (off == 3) { lcr = b; return; }
        if (off == 2 && (lcr & 0x80)) {
            if (has_efr() && (lcr == 0xbf || kind == K16650)) { efr = b; return; }
            if (kind == K16750) { fcr = b; fcr_dlab_64 = b & 0x20; return; }
        }
        if (lcr == 0xe0 && kind == KNATSEMI) {
            if (off == 4) excr2 = b;
            if (off == 0) dll = b;
            if (off == 1) { dlm = b; divisors.push_back(u32(dlm) << 8 | dll); }
            return;
        }
        if (lcr & 0x80) {
            if (off == 0) { dll = b; return; }
            // A divisor is recorded when its high byte arrives, so the low byte has to be written
            // first: 0x0c and then 0 records 12.
            if (off == 1) { dlm = b; divisors.push_back(u32(dlm) << 8 | dll); return; }
        }
        switch (off) {
        case 0:
            // In loop-back the byte returns to the receiver, and bytes beyond the FIFO size are
            // dropped; otherwise it goes out to tx.
            if ((mcr & 0x10) && rx.size() < fifo)
                rx.push_back(b);
            else if (!(mcr & 0x10))
                tx.push_back(char(b));
            thre_pending = false;
            return;
        case 1:
            // Only switching the enable from off to on with an idle transmitter raises the
            // interrupt. With thre_once_only, later switches raise nothing.
            if ((b & 0x02) && !(ier & 0x02) && !tx_busy) {
                thri_enables++;
                thre_pending = !thre_once_only || thri_enables == 1;
            }
            ier = b & 0x0f; // only the four standard enables stick
            return;
        case 2:
            if (kind == K16750) fcr_dlab_64 = false;
            fcr = b;
            if (b & 0x02) rx.clear();
            return;
        case 4: mcr = b; return;
        case 5:
            if (kind == K16C950 && icr_index == 0) acr = b;
            return;
        // The scratch register also selects the indexed register that icr_read returns.
        case 7: scr = b; icr_index = b; return;
        }
    }
    static unsigned int hook_in(uart_port *p, int off) { return of(p)->read(off); }
    static void hook_out(uart_port *p, int off, int v) { of(p)->write(off, v); }

    // A port slot bound to this model, as a platform with its own register
    // hooks leaves it.
    uart_port *port()
    {
        serial8250_init_port(&up);
        up.port.iotype = UART_IO_MEM;
        up.port.mapbase = 0xe0004500;
        // The hooks receive only offsets, so they never dereference this address.
        up.port.membase = reinterpret_cast<u8 *>(0x1000);
        up.port.uartclk = 1843200;
        up.port.private_data = this;
        up.mcr_keep_mask = 0xff;
        serial8250_set_defaults(&up);
        // Installed after the defaults, so that the defaults cannot replace them.
        up.port.serial_in = hook_in;
        up.port.serial_out = hook_out;
        return &up.port;
    }
};
