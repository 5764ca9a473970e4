#!/usr/bin/env python3
"""Where the guest instructions of one call go, for the bench rows.

Boots the test image (only the suites given) under -icount with TB chaining
off, stops at FUNC's Nth entry through gdb (after PRE's first, when given),
turns QEMU's exec log on until FUNC returns (or UNTIL is entered) and
prints instructions per function (self), per call path (inclusive, the
stack rebuilt from branch-and-link, return and exception entries) and, for
--annotate, per source line. Counts are per translated block as logged, so
a block cut short by an exception counts whole; interrupts that land in the
window show as their own paths, and the window's own count leaves them out.
It exits non-zero when FUNC has no instruction in the window.

A window that gives the processor to another task (a yield, a sleep)
counts that task's code inside the call until the call returns. A stop
charges the task it lands in with the clock's jump to the next timer, so
such rows open the log elsewhere (--open) and count later calls
(--later, --caller), a loop's turn at a time with --cycle:

  tools/trace-calls.py --only sched --pre 'ktest_fn_sched_bench_switch_wake_and_tick(ktest_ctx*)' \
      --open ktest::mark_done --hit 2 --func wake_up_process --caller '(anonymous namespace)::wake_ping' \
      --cycle --later 100 --windows 16 --turns 2 --until ktest::mark_done

  tools/trace-calls.py --only block_bench --func submit_bio_wait --hit 200

With --initrd the archive's --rdinit program runs as process 1 instead
(the user bench, say), and the window is one of its calls:

  tools/trace-calls.py --elf build/image/morvu.elf --initrd build/image/user/initramfs.cpio \
      --rdinit /bench/calls --pre eventfd2_syscall --func eventfd_file_write --hit 20
"""
import argparse, os, re, socket, subprocess, sys, tempfile, time, collections
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_harness as h

ap = argparse.ArgumentParser()
ap.add_argument("--elf", default=h.image("morvu-test"))
ap.add_argument("--only", default="block_bench")
ap.add_argument("--func", required=True)
ap.add_argument("--pre", default=None)
ap.add_argument("--hit", type=int, default=1)
ap.add_argument("--until", default=None, help="stop at this function's entry instead of FUNC's return")
ap.add_argument("--caller", default=None, help="with --later, count only calls made from this function")
ap.add_argument("--cycle", action="store_true",
                help="with --later, a window runs from a call's entry to the next call's: one turn of the loop")
ap.add_argument("--end", default=None,
                help="with --later, a window runs from a call's entry to this function's next entry by a call")
ap.add_argument("--open", default=None,
                help="with --later, open the log at this function's HITth entry instead of FUNC's (a stop charges "
                     "the task it lands in a tick: land it in another)")
ap.add_argument("--vector", action="store_true",
                help="FUNC is an exception vector: the window ends at the return's rfi with the stack pointer "
                     "back (the interrupted code's)")
ap.add_argument("--turns", type=int, default=1, help="each window holds this many of the calls a figure counts")
ap.add_argument("--depth", type=int, default=6)
ap.add_argument("--min", type=int, default=10)
ap.add_argument("--log", default=None)
ap.add_argument("--max-log", type=int, default=2048, help="stop when the log grows past this many MiB")
ap.add_argument("--no-interrupts", action="store_true", help="leave interrupts out of the call paths")
ap.add_argument("--later", type=int, default=0,
                help="count the call this many entries after the one the log opens at (needs --until)")
ap.add_argument("--windows", type=int, default=1, help="count this many calls from there, added up")
ap.add_argument("--syms", default=None, help="the symbols as nm -C -n prints them, instead of the ELF's")
ap.add_argument("--annotate", action="append", default=[])
ap.add_argument("--parse", default=None, help="parse an existing log")
ap.add_argument("--initrd", default=None, help="boot this archive")
ap.add_argument("--rdinit", default=None, help="the archive's process 1")
ap.add_argument("--bootargs", default="", help="more words of the command line")
ap.add_argument("--flash", default=None, help="an image for the NOR-like test flash")
ap.add_argument("--flash-parts", default=None, help="the body of the flash's partitions node")
ap.add_argument("--flash-node", default="ktflash0", help="the test flash's node (ktflash1: the NAND-like one)")
ap.add_argument("--flash-props", default="", help="more properties of the flash's node")
ap.add_argument("--flash-ivshmem", action="store_true", help="the image is the flash's ivshmem file itself")
ap.add_argument("--disk", action="append", default=[], help="a test disk image (PATH, or PATH:poll for a poll queue)")
ap.add_argument("--qemu-arg", action="append", default=[],
                help="one more word of the emulator's command line (-device and its value as two)")
ap.add_argument("--etsec-forward", action="store_true",
                help="boot the eTSEC emulator with both controllers on the forwarding peer "
                     "(tests/emu/etsec_bench_peer.py)")
ap.add_argument("--etsec", action="store_true",
                help="boot the eTSEC emulator with eth0 on the bench peer (tests/emu/etsec_bench_peer.py)")
a = None  # the options, set by the command line (or by whoever imports the parser)

def nm(elf):
    syms = []
    if a is not None and a.syms:
        text = open(a.syms).read()
    else:
        text = subprocess.run(["powerpc-linux-gnu-nm", "-C", "-n", elf], capture_output=True, text=True).stdout
    for line in text.splitlines():
        p = line.split(" ", 2)
        if len(p) == 3 and p[1] in "tTwW":
            syms.append((int(p[0], 16), p[2]))
    return syms

def resolve(name):
    """A function's address: *ADDR, NAME, or FILE.cpp:NAME for a name more
    than one file defines (an unnamed namespace's, say)."""
    if name is None or name.startswith("*"):
        return name
    where = None
    if re.match(r"^[\w./-]+\.(?:cpp|S|c):", name):
        where, name = name.split(":", 1)
    syms = nm(a.elf)
    hits = [v for v, n in syms if n == name or n.startswith(name + "(")]
    if not hits:
        hits = sorted(set(v for v, n in syms if name in n))
    if where and len(hits) > 1:
        files = subprocess.run(["powerpc-linux-gnu-addr2line", "-e", a.elf] + ["%x" % v for v in hits],
                               capture_output=True, text=True).stdout.splitlines()
        hits = [v for v, f in zip(hits, files) if f.split(":")[0].endswith("/" + where)]
    if len(hits) != 1:
        sys.exit("resolve %r: %d hits" % (name, len(hits)))
    return "*%#x" % hits[0]

def run():
    a.pre = resolve(a.pre); a.func = resolve(a.func); a.until = resolve(a.until); a.open = resolve(a.open)
    if (a.later > 0 or a.windows > 1) and not a.until:
        sys.exit("trace-calls: --later and --windows need --until to end the log")
    if (a.caller or a.cycle or a.end or a.open) and not (a.later > 0 or a.windows > 1):
        sys.exit("trace-calls: --caller, --cycle, --end and --open need --later or --windows")
    log = a.log or tempfile.mktemp(prefix="trace-", suffix=".log")
    if a.initrd:
        bootargs = "console=ttyS0,115200 ktest_skip=all rdinit=%s %s" % (a.rdinit, a.bootargs)
        initrd = ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (a.initrd, h.INITRD_ADDR)]
    else:
        bootargs = "console=ttyS0,115200 ktest_skip=boot_head ktest_only=%s %s" % (a.only, a.bootargs)
        initrd = []
    if a.flash and a.flash_ivshmem:
        flash = [h.Flash(node=a.flash_node, ivshmem=a.flash, partitions=a.flash_parts, props=a.flash_props)]
    elif a.flash:
        flash = [h.Flash(node=a.flash_node, image=a.flash, partitions=a.flash_parts, props=a.flash_props)]
    else:
        flash = []
    disks = [(d[:-5], {"poll-queues": True}) if d.endswith(":poll") else d for d in a.disk]
    qemu, extra, peer = "qemu-system-ppc", "", None
    if a.etsec_forward or a.etsec:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "emu"))
        import etsec_bench_peer as ebp
        if a.etsec_forward:
            qemu, extra, peer = h.etsec_emulator(), ebp.FWD_ENABLE, ebp.ForwardPeer()
        else:
            qemu, extra, peer = h.etsec_emulator(), ebp.ENABLE, ebp.BenchPeer()
        initrd += peer.args()
        peer.start()
    dtb = h.build_dtb("firebox-t10", 128, bootargs, initrd_size=os.path.getsize(a.initrd) if a.initrd else None,
                      rng_seed=h.FIXED_RNG_SEED, extra=h.flash_dts(flash) + "\n" + h.disk_nodes(disks) + "\n" + extra)
    initrd += h.flash_args(flash)
    for path, addr, _ in h.disk_layout(disks):
        initrd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (path, addr)]
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    script = ["set endian big", "set architecture powerpc:e500", "set pagination off", "set confirm off",
              "target remote 127.0.0.1:%d" % port, "file " + a.elf,
              ]
    if a.pre:
        script += ["break %s" % a.pre, "continue", "delete"]
    script += ["break %s" % (a.open or a.func)]
    if a.hit > 1:
        script.append("ignore $bpnum %d" % (a.hit - 1))
    script += ["continue", "delete", "monitor info registers", "monitor log in_asm,exec,nochain"]
    if a.until:
        # Once: gdb counts ignored hits by stopping at each, and every stop
        # moves the emulator's clock on to its next timer.
        script += ["break %s" % a.until, "continue"]
    elif a.vector:
        # The return's rfi with the interrupted code's stack pointer back: a
        # break at the interrupted address could stop in the handler (a leaf
        # both call), a nested exception's return has another stack pointer.
        script += ["set $trace_sp = $r1", "break %s if $r1 == $trace_sp" % resolve("exc_restore_rfi"), "continue"]
    else:
        # The return is where LR points at entry, with the entry's stack
        # pointer back: gdb's finish reads the caller's frame from a
        # prologue, which a tail branch or a leaf without one lacks.
        script += ["set $trace_sp = $r1", "break *$lr if $r1 == $trace_sp", "continue"]
    script += ["monitor log in_asm,nochain", "monitor info registers", "kill"]
    g = log + ".gdb"
    open(g, "w").write("\n".join(script) + "\n")
    q = subprocess.Popen([qemu, "-M", "mpc8544ds", "-m", "128", "-nographic", "-no-reboot",
                          "-icount", "shift=0,sleep=off", "-rtc", "base=2026-01-01T00:00:00,clock=vm",
                          "-kernel", a.elf, "-dtb", dtb, "-gdb", "tcp:127.0.0.1:%d" % port, "-S",
                          "-monitor", "none", "-serial", "null", "-d", "in_asm,nochain", "-D", log] + initrd + a.qemu_arg,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A window that never ends (one inside an interrupt whose return the
    # breakpoint cannot see) would fill the disk: bound the log.
    limit = a.max_log << 20
    gout = tempfile.TemporaryFile("w+")
    gdb = subprocess.Popen(["gdb-multiarch", "-q", "-batch", "-x", g], stdin=subprocess.DEVNULL, stdout=gout,
                           stderr=subprocess.STDOUT, text=True)
    over = False
    try:
        deadline = time.monotonic() + 1200
        while gdb.poll() is None and time.monotonic() < deadline:
            try:
                gdb.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                pass
            if os.path.exists(log) and os.path.getsize(log) > limit:
                over = True
                break
    finally:
        q.kill(); q.wait()
        if peer:
            peer.close()
        if gdb.poll() is None:
            gdb.kill()
        gdb.wait()
    gout.seek(0)
    out = gout.read()
    if over:
        os.unlink(log)
        sys.exit("trace-calls: the log passed %d MiB before the window ended" % a.max_log)
    if len(re.findall(r"^TB \d+ \d+", out, re.M)) != 2:
        # The window did not open and close as planned: show gdb's words.
        print(out[-3000:])
    return log

_dis = {}


def disassembly():
    """The image's instructions by address, written as the emulator's own
    disassembler would (for a log of words only)."""
    if not _dis:
        elf = a.elf if a is not None else h.image("morvu-test")
        out = subprocess.run(["powerpc-linux-gnu-objdump", "-d", "--no-show-raw-insn", "-M", "e500", elf],
                             capture_output=True, text=True).stdout
        line_re = re.compile(r"^([0-9a-f]{8}):\t(\S+)\s*([^<]*)")
        for line in out.splitlines():
            m = line_re.match(line)
            if m:
                args = m.group(3).strip()
                if args and m.group(2).startswith("b") and re.fullmatch(r"(.*,)?[0-9a-f]+", args):
                    # A direct branch's target, as 0x-prefixed hex.
                    head, _, tgt = args.rpartition(",")
                    args = (head + ", " if head else "") + "0x" + tgt
                _dis[int(m.group(1), 16)] = (m.group(2) + " " + args).strip()
        _dis[-1] = ""
    return _dis


RFI = ("rfi", "rfci", "rfmci", "rfdi")
# The stack switch: its return resumes the next task, in the frame its own
# switch left (the same call site in every task that sleeps through it).
SWITCH = ("ppc_switch_stack",)
# The root of a cycle's window: what the loop runs counts under it.
CYCLE = "<cycle>"
CALLS = ("bl", "bctrl", "blrl")


def is_return(op):
    """blr and its conditional forms."""
    op = op.rstrip("+-")
    return op.startswith("b") and op.endswith("lr") and op not in CALLS


def branch_target(ins):
    """The target of a direct branch as disassembled, or None."""
    p = ins.split()
    if not p or not p[0].startswith("b") or p[0].rstrip("+-").endswith(("lr", "ctr", "lrl", "ctrl")):
        return None
    try:
        return int(p[-1].rstrip(","), 16)
    except ValueError:
        return None


def count(log, syms, start=None, later=0, windows=1, caller=None, cycle=False, end=None, window_totals=None):
    """Instructions of an exec log: the total, per function (self), per
    call path (inclusive) and per address; and the address-to-name map.

    With start (an address) and later or windows past 1, only calls of
    start count: the one later entries after the log's first, and the
    windows - 1 after it, each from its entry to its return (with caller,
    an address, only calls from that function count). Then the
    address-to-name map comes with the number of windows closed. With
    cycle, a window ends at the next such entry instead, and with end (an
    address) at the next entry of that function by a call; everything
    from the window's entry to its end counts under a root of its own.
    With window_totals (a list), each closed window's own total is
    appended to it.

    Once a window has switched tasks, the other tasks' code counts inside
    the window's call, which gave them the processor: their returns past
    its function keep it as the root."""
    import bisect
    addrs = [s[0] for s in syms]
    def sym(pc):
        i = bisect.bisect_right(addrs, pc) - 1
        return syms[i][1] if i >= 0 else "?"
    vs = [s for s in syms if s[1] in ("ppc_vectors_start", "ppc_vectors_end", "tlb_refill", "tlb_refill_fail")]
    d = dict((n, v) for v, n in vs)
    def is_vec(pc):
        return d.get("ppc_vectors_start", 1) <= pc < d.get("ppc_vectors_end", 0) or \
            d.get("tlb_refill", 1) <= pc < d.get("tlb_refill", 0) + 0x100
    def is_transfer(pc):
        """An rfi that hands an exception on to its handler: one in the
        vectors proper (the system call's) or in the transfer code."""
        return d.get("ppc_vectors_start", 1) <= pc < d.get("ppc_vectors_end", 0) or \
            sym(pc).startswith("exc_transfer")
    tb = {}
    cur = None
    selfc = collections.Counter()
    incl = collections.Counter()
    stack = []  # frames: [symbol]
    total = 0
    pcs = collections.Counter()
    prev = None  # (last pc, last insn)
    interrupted = []  # per exception level: the last block's end before it
    # The gdb stop that opens a log lets the emulator's clock jump to the
    # next timer: the call the log opens at takes a tick and whatever it
    # wakes. Later calls of the same log run as without a stop.
    windowed = start is not None and (later > 0 or windows > 1)
    entries, active, closed, ret = 0, not windowed, 0, None
    switched = False  # the window has resumed another task
    rets = []  # return addresses of the calls still open, for an entry by a tail branch
    trace_re = re.compile(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/[0-9a-f]+/([0-9a-f]+)\]")
    insn_re = re.compile(r"^0x([0-9a-f]+):\s+[0-9a-f]+\s+(.*)$")
    base = None  # an emulator built without the guest's disassembler logs words: the address they start at
    for line in open(log, errors="replace"):
        if line.startswith("IN:"):
            cur, base = [], None
            continue
        if cur is not None:
            m = insn_re.match(line)
            if m:
                cur.append((int(m.group(1), 16), m.group(2).strip()))
                continue
            m = re.match(r"^0x([0-9a-f]+):\s*$", line)
            if m and not cur:
                base = int(m.group(1), 16)
                continue
            if line.startswith("OBJD-T:") and base is not None:
                words = line.split(":", 1)[1].strip()
                for k in range(0, len(words) - 7, 8):
                    pc = base + 4 * len(cur)
                    cur.append((pc, disassembly().get(pc, "?")))
                continue
            if cur:
                pc0 = cur[0][0]
                if pc0 not in tb or len(tb[pc0]) <= len(cur):
                    tb[pc0] = cur
            cur = None
        m = trace_re.match(line)
        if not m:
            continue
        pc = int(m.group(1), 16)
        cfl = int(m.group(2), 16)
        body = tb.get(pc)
        if body is None:
            n = 1; body = [(pc, "?")]
        else:
            n = len(body)
            if cfl & 0x1ff:
                n = min(n, cfl & 0x1ff)
        # Where did the previous TB go?
        branched = False
        if prev is None:
            if is_vec(pc):
                # The window opens on an interrupt taken at the entry.
                stack.append("<exception>")
                interrupted.append((None, ""))
        else:
            lpc, ins = prev
            op = ins.split()[0] if ins else ""
            fall = pc == lpc + 4
            branched = not fall and (op.rstrip("+-") in ("b", "bctr", "ba") or branch_target(ins) == pc)
            if is_vec(pc) and not fall and branch_target(ins) != pc:
                # An exception: the vectors are entered by no branch (a
                # nested one, a TLB miss in a prologue say, counts too).
                stack.append("<exception>")
                interrupted.append((lpc, op))
            elif op in RFI and is_transfer(lpc):
                # The prologue's rfi into the handler (or the system
                # call's into its dispatch) stays inside the exception:
                # the handler replaces the prologue's frames.
                while stack and stack[-1] not in ("<exception>", CYCLE):
                    stack.pop()
            elif op in RFI:
                while stack and stack[-1] not in ("<exception>", CYCLE):
                    stack.pop()
                if stack and stack[-1] == "<exception>":
                    stack.pop()
                # An interrupt taken after a block that ended in a call or a
                # return resumes in another function: that branch ran before
                # the interrupt, so its frame comes or goes now. (A fault
                # inside the block resumes in the same function; a tail
                # branch's target replaces its frame below.)
                if interrupted:
                    ilpc, iop = interrupted.pop()
                    if ilpc is not None and sym(pc) != sym(ilpc):
                        if iop in CALLS:
                            stack.append(sym(pc))
                        elif is_return(iop) and len(stack) > 1:
                            stack.pop()
            elif not fall and op in CALLS:
                stack.append(sym(pc))
            elif not fall and is_return(op):
                if sym(lpc) in SWITCH:
                    switched = True
                # Another task's return past the window's function keeps it.
                if stack and stack[-1] not in ("<exception>", CYCLE) and not (switched and len(stack) == 1):
                    stack.pop()
        if windowed and prev is not None and pc != prev[0] + 4:
            op = prev[1].split()[0] if prev[1] else ""
            if op in CALLS:
                rets = (rets + [prev[0] + 4])[-64:]
            elif is_return(op) and rets:
                rets.pop()
        if windowed:
            # Entered by a call, or by a tail branch from a function a call
            # entered (a system call's adapter): it returns there.
            entry = pc == start and prev is not None and prev[1].split()[:1] and \
                (prev[1].split()[0] in CALLS or (prev[1].split()[0].rstrip("+-") in ("b", "bctr") and rets)) \
                and (caller is None or sym(prev[0]) == sym(caller))
            opened = False
            if end is not None:
                ended = pc == end and prev is not None and prev[1].split()[:1] and prev[1].split()[0] in CALLS
            else:
                ended = entry if cycle else pc == ret
            if active and ended:
                # The call returned, the loop came round to the next or
                # the end function was entered.
                active = opened = cycle and end is None and entry
                closed += 1
                if window_totals is not None:
                    window_totals.append(total - sum(window_totals))
                if closed == windows:
                    break
            elif not active and entry:
                entries += 1
                active = opened = entries >= later
            if opened:
                ret = rets[-1]
                stack = [CYCLE] if cycle or end is not None else []
                interrupted = []
                switched = False
            if not active:
                prev = body[n - 1] if n <= len(body) else body[-1]
                continue
        fn = sym(pc)
        if not stack or stack[-1] in ("<exception>", CYCLE):
            stack.append(fn)
        elif stack[-1] != fn:
            if len(stack) == 1 and (branched or switched):
                # A tail branch out of the window's own function, or
                # another task's code: what runs is still that call's.
                stack.append(fn)
            else:
                stack[-1] = fn
        total += n
        for ipc, _ in body[:n]:
            pcs[ipc] += 1
        selfc[fn] += n
        seen = set()
        for i in range(1, len(stack) + 1):
            key = tuple(stack[:i])
            incl[key] += n
        prev = body[n - 1] if n <= len(body) else body[-1]
    if windowed:
        return total, selfc, incl, pcs, (sym, closed)
    return total, selfc, incl, pcs, sym


def own_count(total, incl):
    """The window's instructions less the interrupts that landed in it."""
    return total - sum(c for k, c in incl.items() if k[-1] == "<exception>" and "<exception>" not in k[:-1])


def without_interrupts(incl):
    """The call paths with the interrupts that landed in them taken out."""
    out = collections.Counter()
    for k, c in incl.items():
        if "<exception>" not in k:
            out[k] += c
    for k, c in incl.items():
        if k[-1] == "<exception>" and "<exception>" not in k[:-1]:
            for i in range(1, len(k)):
                out[k[:i]] -= c
    return collections.Counter({k: c for k, c in out.items() if c > 0})


def parse(log, syms):
    later, windows = a.later, a.windows
    start = int(resolve(a.func)[1:], 16) if later > 0 or windows > 1 else None
    caller = int(resolve(a.caller)[1:], 16) if a.caller else None
    end = int(resolve(a.end)[1:], 16) if a.end else None
    total, selfc, incl, pcs, sym = count(log, syms, start, later, windows, caller, a.cycle, end)
    if start is not None:
        sym, closed = sym
        if closed < windows:
            sys.exit("trace-calls: the log ended with %d of %d calls counted" % (closed, windows))
        print("windows %d" % windows)
    if a.turns > 1:
        print("turns %d" % a.turns)
    print("total %d instructions" % total)
    own = own_count(total, incl)
    print("window %d instructions, interrupts %d" % (own, total - own))
    print("\n== self, by function")
    for f, c in selfc.most_common(45):
        print("%8d  %s" % (c, f[:110]))
    print("\n== inclusive, by call path (depth <= %d, >= %d)" % (a.depth, a.min))
    if a.no_interrupts:
        incl = without_interrupts(incl)
    kids = collections.defaultdict(list)
    for k, c in incl.items():
        kids[k[:-1]].append((k, c))
    def walk(k, depth):
        for kk, c in sorted(kids.get(k, []), key=lambda x: -x[1]):
            if c < a.min or depth > a.depth:
                continue
            print("%s%8d  %s" % ("  " * depth, c, kk[-1][:100]))
            walk(kk, depth + 1)
    walk((), 0)
    for want in a.annotate:
        sel = [(pc, c) for pc, c in pcs.items() if want in sym(pc)]
        if not sel: continue
        r = subprocess.run(["powerpc-linux-gnu-addr2line", "-i", "-e", a.elf] + ["%x" % pc for pc, _ in sel], capture_output=True, text=True).stdout.splitlines()
        # with -i, inlined frames produce multiple lines per address; take the first (innermost)
        r2 = subprocess.run(["powerpc-linux-gnu-addr2line", "-e", a.elf] + ["%x" % pc for pc, _ in sel], capture_output=True, text=True).stdout.splitlines()
        byline = collections.Counter()
        for (pc, c), l in zip(sel, r2):
            byline[l.split("/")[-1].split(" ")[0]] += c
        print("\n== %s by source line (innermost)" % want)
        for l, c in sorted(byline.items(), key=lambda x: (x[0].split(":")[0], int(x[0].split(":")[1]) if x[0].split(":")[1].isdigit() else 0)):
            print("%6d  %s" % (c, l))
    return total, selfc, sym

def main(argv=None):
    global a
    a = ap.parse_args(argv)
    syms = nm(a.elf)
    log = a.parse or run()
    try:
        total, selfc, sym = parse(log, syms)
    finally:
        # A log of our own making goes (they run to hundreds of MiB).
        if not a.parse and not a.log:
            for f in (log, log + ".gdb"):
                if os.path.exists(f):
                    os.unlink(f)
    if not selfc.get(sym(int(resolve(a.func)[1:], 16))):
        print("trace-calls: %s has no instruction in the window (%d instructions)" % (a.func, total),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
