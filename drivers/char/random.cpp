// The entropy pool and the cryptographic generator. Every input is hashed
// into one BLAKE2s pool; once enough entropy is credited a key is drawn
// from it into the base ChaCha20 generator, from which the per-CPU
// generator derives its key. Fast key erasure: each output first replaces
// the key it came from, so no earlier output can be recomputed later.
//
// One processor: "per-CPU" data are single records, and every lock here is
// masking interrupts.
#include <morvu/compiler.h>
#include "random_internal.h"
#include <morvu/bitops.h>
#include <morvu/blkdev.h>
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/byteorder.h>
#include <morvu/chacha.h>
#include <morvu/errno.h>
#include <morvu/fcntl.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/kernel.h>
#include <morvu/kstrtox.h>
#include <morvu/moduleparam.h>
#include <morvu/parser.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/siphash.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/uuid.h>

// Collects timing and data from devices, interrupts and boot into input_pool and turns them into
// random bytes for the kernel and for user reads. random_credit_bits counts the credited entropy;
// when the count reaches POOL_BITS, crng_reseed_base draws a key and marks the generator ready,
// and waiters are woken. Output passes through crng_state_prepare, which picks the key by
// readiness and age and replaces it at once. The generation in crng_base tells crng_cpu and the
// batches that what they hold is stale. random_dev_read_iter waits for readiness, while
// urandom_read_iter does not.
constexpr int cap_sys_admin = 21;

constinit random_input_pool input_pool = {blake2s_initial_state(BLAKE2S_HASH_SIZE, 0), 0};
constinit crng_state_t crng_init_state = CRNG_EMPTY;
constinit crng_base_state crng_base = {};
// The starting generation is one that crng_base.generation never takes, so the first request after
// readiness finds a mismatch and derives a key here.
constinit crng_cpu_state crng_cpu = {{}, ~0UL};
constinit irq_fast_pool irq_randomness = {{0, 0, HSIPHASH_CONST_2, HSIPHASH_CONST_3}, HZ, 0, {{nullptr, nullptr}, 0, random_irq_mix_timer, 0}};
constinit bool random_trust_cpu;
constinit bool random_trust_bootloader;
constinit int random_ratelimit_disable;
// Counts down with the notices printed by urandom_read_iter. At 0, further early reads are just
// tallied in missed, unless random_ratelimit_disable is set.
constinit int urandom_warn_budget = 10;
constinit fasync_struct *random_fasync;

constinit random_batch batch_u32 = {{}, 0, ~0U};
constinit random_batch batch_u64 = {{}, 0, ~0U};

namespace {

constinit DECLARE_WAIT_QUEUE_HEAD(crng_ready_wait);
constinit raw_notifier_head random_ready_chain = {nullptr};
constinit ratelimit_record urandom_warn_limit = {{}, HZ, 3, 0, 0, 0, RATELIMIT_MSG_ON_RELEASE};
constinit random_timing_state input_timer_state = {-30000, 0, 0};
constinit unsigned char input_last_value;
constinit u8 random_boot_id[16];

// The boot seed arrives before the early options are parsed: its credit
// waits for random_boot_init, which knows whether to trust it.
constinit bool boot_init_done;
constinit unsigned int boot_seed_credit;
constinit bool crng_early_boot = true;

constexpr unsigned long CRNG_RESEED_INTERVAL = 60 * HZ;

inline bool crng_ready() { return crng_init_state > CRNG_EARLY; }

// Mixes without crediting; a caller that may claim entropy calls random_credit_bits itself.
// Interrupts are masked so that nothing else enters the hash state halfway through an update.
void random_pool_mix(const void *buf, size_t len)
{
    irq_save_guard irq;
    blake2s_update(&input_pool.hash, static_cast<const u8 *>(buf), len);
}

// Hashed twice under the same seed, with counter 0 for the pool's next key and counter 1 for the
// output, so neither result reveals the other.
struct extract_block {
    u32 samples[8];
    u32 counter;
};
static_assert(sizeof(extract_block) == 36);

void random_keyed_hash(u8 *out, unsigned int outlen, const u8 key[32], const extract_block *block)
{
    blake2s_state s;
    blake2s_init_key(&s, outlen, key, BLAKE2S_KEY_SIZE);
    blake2s_update(&s, reinterpret_cast<const u8 *>(block), sizeof(*block));
    blake2s_final(&s, out);
}

void random_credit_bits(size_t bits);
} // namespace

void random_pool_extract(u8 out[32])
{
    extract_block block;
    u8 seed[BLAKE2S_HASH_SIZE], next_key[BLAKE2S_HASH_SIZE];
    {
        irq_save_guard irq;
        for (u32 &s : block.samples)
            s = random_cycle_counter();
        block.counter = 0;
        // Finishing the hash ends the pool's state, so the masked section lasts until the pool is
        // started again under next_key; input arriving in between would go into a finished state
        // and be lost. The new key derives from the seed, so what was mixed before still counts.
        blake2s_final(&input_pool.hash, seed);
        random_keyed_hash(next_key, sizeof(next_key), seed, &block);
        blake2s_init_key(&input_pool.hash, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
    }
    memzero_explicit(next_key, sizeof(next_key));
    block.counter = 1;
    random_keyed_hash(out, 32, seed, &block);
    memzero_explicit(seed, sizeof(seed));
    memzero_explicit(&block, sizeof(block));
}

// Does not look at the credit: a call marks the generator ready whatever the count, so callers
// other than random_credit_bits test crng_ready first.
void crng_reseed_base()
{
    u8 key[32];
    random_pool_extract(key);
    irq_save_guard irq;
    memcpy(crng_base.key, key, sizeof(key));
    // A changed generation makes crng_cpu and the batches fetch new material. 0xFFFFFFFF is
    // skipped, as it is their mark for holding nothing: 0xFFFFFFFE is followed by 0.
    unsigned long next = crng_base.generation + 1;
    if (next == 0xFFFFFFFFUL)
        next = 0;
    crng_base.generation = next;
    crng_base.birth = jiffies;
    if (!crng_ready())
        crng_init_state = CRNG_READY;
    memzero_explicit(key, sizeof(key));
}

namespace {
// One ChaCha20 block under key: its first 32 bytes become the new key, the
// next n go to the caller; the state is left at counter 1 for more blocks.
void crng_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 state[CHACHA_STATE_WORDS], u8 *out, size_t n)
{
    BUG_ON(n > 32);
    u8 block[CHACHA_BLOCK_SIZE];
    chacha_init_consts(state);
    // Words 4 to 11 hold the key, 12 to 15 the counter and nonce. Those can start at zero each
    // time because a key makes one such first block and is then replaced.
    memcpy(&state[4], key, CHACHA_KEY_SIZE);
    memset(&state[12], 0, 16);
    chacha_block_generic(state, block, 20);
    memcpy(key, block, CHACHA_KEY_SIZE);
    // Comes last because out may point at state[4], as in random_fill_user: the block has been
    // computed by then, and the copy overwrites the old key in state.
    memcpy(out, block + CHACHA_KEY_SIZE, n);
    memzero_explicit(block, sizeof(block));
}

// During the first two minutes the interval is half the uptime: 1 second gives the floor of 1
// second, 30 gives 15 and 119 gives 59. At 120 the flag is cleared and the interval stays at 60
// seconds.
unsigned long crng_reseed_interval()
{
    if (crng_early_boot) {
        const u32 uptime = static_cast<u32>(ktime_get_seconds());
        if (uptime >= CRNG_RESEED_INTERVAL / HZ * 2) {
            crng_early_boot = false;
        } else {
            const unsigned long i = static_cast<unsigned long>(uptime / 2) * HZ;
            return i > HZ ? i : HZ;
        }
    }
    return CRNG_RESEED_INTERVAL;
}

void crng_state_prepare(u32 state[CHACHA_STATE_WORDS], u8 *random_data, size_t len)
{
    BUG_ON(len > 32);
    if (!crng_ready()) {
        irq_save_guard irq;
        if (!crng_ready()) {
            // With no early credit yet, each request draws a fresh key from the pool, so input
            // mixed since the last one takes effect. In CRNG_EARLY the base key is kept and just
            // replaced by each erasure.
            if (crng_init_state == CRNG_EMPTY)
                random_pool_extract(crng_base.key);
            crng_key_erasure(crng_base.key, state, random_data, len);
            return;
        }
    }
    if (time_after(jiffies, crng_base.birth + crng_reseed_interval()))
        crng_reseed_base();
    irq_save_guard irq;
    // Once ready, the base key is used once per generation, to derive crng_cpu.key; later requests
    // advance that key instead. state is scratch here and is rebuilt by the call below.
    if (crng_cpu.generation != crng_base.generation) {
        crng_key_erasure(crng_base.key, state, crng_cpu.key, sizeof(crng_cpu.key));
        crng_cpu.generation = crng_base.generation;
    }
    crng_key_erasure(crng_cpu.key, state, random_data, len);
}

inline void chacha_next_block(u32 *state, u8 *out)
{
    chacha_block_generic(state, out, 20);
    // The counter word wrapping to 0 carries into word 13, which makes a 64-bit block counter.
    if (!state[12])
        state[13]++;
}

void random_fill(void *buf, size_t len)
{
    u32 state[CHACHA_STATE_WORDS];
    u8 *p = static_cast<u8 *>(buf);
    // The erasure block supplies up to 32 bytes and later blocks the rest. A request of 100 bytes
    // takes 32 from it, 64 from a full block, and 4 from a block in tmp whose remainder is wiped.
    const size_t first = len < 32 ? len : 32;
    crng_state_prepare(state, p, first);
    p += first;
    len -= first;
    while (len >= CHACHA_BLOCK_SIZE) {
        chacha_next_block(state, p);
        p += CHACHA_BLOCK_SIZE;
        len -= CHACHA_BLOCK_SIZE;
    }
    if (len) {
        u8 tmp[CHACHA_BLOCK_SIZE];
        chacha_next_block(state, tmp);
        memcpy(p, tmp, len);
        memzero_explicit(tmp, sizeof(tmp));
    }
    // state still holds the key that produced these bytes; leaving it on the stack would undo the
    // key erasure.
    memzero_explicit(state, sizeof(state));
}

void random_credit_bits(size_t bits)
{
    if (!bits)
        return;
    // Capped first, so that the sum below cannot overflow, however large bits is.
    const unsigned int add = bits < POOL_BITS ? static_cast<unsigned int>(bits) : POOL_BITS;
    unsigned int orig = READ_ONCE(input_pool.init_bits), next;
    // A failed exchange reloads orig and the sum is redone. Afterwards orig is the value this call
    // replaced, so exactly one call sees a given threshold being crossed.
    do {
        next = orig + add < POOL_BITS ? orig + add : POOL_BITS;
    } while (!__atomic_compare_exchange_n(&input_pool.init_bits, &orig, next, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    if (orig < POOL_BITS && next >= POOL_BITS) {
        // Readiness comes before the notifiers and the wake-up, since a woken reader tests
        // crng_ready again and would otherwise go back to sleep.
        crng_reseed_base();
        {
            irq_save_guard irq;
            raw_notifier_call_chain(&random_ready_chain, 0, nullptr);
        }
        __wake_up(&crng_ready_wait, TASK_INTERRUPTIBLE, 1, nullptr);
        kill_fasync(&random_fasync, SIGIO, POLL_IN);
        pr_notice("random: crng init done\n");
        if (urandom_warn_limit.missed) {
            pr_notice("random: %d urandom warning(s) missed due to ratelimiting\n", urandom_warn_limit.missed);
            urandom_warn_limit.missed = 0;
        }
    } else if (orig < POOL_EARLY_BITS && next >= POOL_EARLY_BITS) {
        // Reached when the credit passes POOL_EARLY_BITS but not POOL_BITS: the base gets a first
        // key, yet the generator still counts as not ready.
        irq_save_guard irq;
        if (crng_init_state == CRNG_EMPTY) {
            random_pool_extract(crng_base.key);
            crng_init_state = CRNG_EARLY;
        }
    }
}

template <typename T>
T get_random_batched(random_batch *b, T *words, unsigned int count)
{
    T ret;
    // Before readiness words are generated singly, so no batch made from an early key is left to
    // be handed out later.
    if (!crng_ready()) {
        random_fill(&ret, sizeof(ret));
        return ret;
    }
    irq_save_guard irq;
    if (b->position >= count || b->generation != crng_base.generation) {
        random_fill(words, sizeof(b->w32));
        b->position = 0;
        // Read after random_fill, which may reseed and change the generation; an earlier value
        // would make the next call discard a fresh batch.
        b->generation = crng_base.generation;
    }
    ret = words[b->position];
    words[b->position] = 0;
    b->position++;
    return ret;
}

// Two HalfSipHash rounds over the interrupt fast pool.
__attribute__((always_inline)) inline void random_fast_mix(u32 *s, u32 t, u32 r)
{
    s[3] ^= t;
    hsiphash_round(s[0], s[1], s[2], s[3]);
    s[0] ^= t;
    s[3] ^= r;
    hsiphash_round(s[0], s[1], s[2], s[3]);
    s[0] ^= r;
}
} // namespace

// Returns 0 bytes, so with random_trust_cpu set random_boot_init credits nothing from here.
size_t get_random_bytes_arch(void *, size_t) { return 0; }

void get_random_bytes(void *buf, size_t nbytes)
{
    if (nbytes)
        random_fill(buf, nbytes);
}

u32 get_random_u32() { return get_random_batched(&batch_u32, batch_u32.w32, 24); }
u64 get_random_u64() { return get_random_batched(&batch_u64, batch_u64.w64, 12); }

bool rng_is_initialized() { return crng_ready(); }

int random_ready_notifier_register(notifier_entry *nb)
{
    if (crng_ready())
        return -EALREADY;
    irq_save_guard irq;
    // -EALREADY tells the caller that its notifier will not be called. This second test is masked
    // together with the registration, so the chain cannot run in between and miss the new entry.
    if (crng_ready())
        return -EALREADY;
    return raw_notifier_chain_register(&random_ready_chain, nb);
}

// Adds no credit, so predictable data does not bring readiness closer. A null buf with length 0
// mixes just the cycle counter, as random_boot_init does.
void add_device_randomness(const void *buf, size_t len)
{
    const u32 c = random_cycle_counter();
    irq_save_guard irq;
    blake2s_update(&input_pool.hash, reinterpret_cast<const u8 *>(&c), sizeof(c));
    blake2s_update(&input_pool.hash, static_cast<const u8 *>(buf), len);
}

__unguarded void add_interrupt_randomness(int irq)
{
    irq_fast_pool *fast = &irq_randomness;
    const pt_regs *regs = current_irq_frame();
    const u32 t = random_cycle_counter();
    unsigned long ip;
    if (likely(regs)) {
        ip = irq_frame_address(regs);
    } else {
        // Nothing above calls out, so the return address is still at
        // hand; read here, not at entry on every interrupt (handlers
        // always have a frame).
        ip = random_caller_address();
    }
    // The byte swap puts a small interrupt number in the top byte, away from the low address bits:
    // 1 becomes 0x01000000.
    random_fast_mix(fast->pool, t, static_cast<u32>(ip) ^ swab32(static_cast<u32>(irq)));
    const unsigned int count = ++fast->count;
    static_assert(MIX_INFLIGHT >= 1024);
    // A count under 1024 has no in-flight mark: the usual interrupt makes
    // one test of the count, then the time's.
    if (count < 1024) {
        if (!time_is_before_jiffies(fast->due))
            return;
    } else if (count & MIX_INFLIGHT) {
        return;
    }
    // Keeps later interrupts from queuing the timer again until random_irq_mix_timer stores 0 in
    // the count.
    fast->count |= MIX_INFLIGHT;
    if (!timer_pending(&fast->mix)) {
        fast->mix.expires = jiffies;
        add_timer_on(&fast->mix, 0);
    }
}

void random_irq_mix_timer(wheel_timer *t)
{
    irq_fast_pool *fast = container_of(t, irq_fast_pool, mix);
    u32 copy[2];
    unsigned int count;
    {
        irq_save_guard irq;
        // Two of the four words are taken, and the pool runs on from its present state. Count and
        // due are renewed in the same masked section, so the next run waits until due has passed
        // or the count reaches 1024.
        copy[0] = fast->pool[0];
        copy[1] = fast->pool[1];
        count = fast->count;
        fast->count = 0;
        fast->due = jiffies + HZ;
    }
    random_pool_mix(copy, sizeof(copy));
    // One bit is credited per 64 counts, within 1 to 64: a count of 10 gives 1 and a count of 1024
    // gives 16.
    if (!crng_ready())
        random_credit_bits(clamp((count & 0xFFFFU) / 64, 1U, 64U));
    memzero_explicit(copy, sizeof(copy));
}

void random_timing_add(random_timing_state *state, unsigned int num)
{
    const u32 t = random_cycle_counter();
    const int now = static_cast<int>(jiffies);
    if (in_hardirq()) {
        random_fast_mix(irq_randomness.pool, t, num);
    } else {
        irq_save_guard irq;
        blake2s_update(&input_pool.hash, reinterpret_cast<const u8 *>(&t), sizeof(t));
        blake2s_update(&input_pool.hash, reinterpret_cast<const u8 *>(&num), sizeof(num));
    }
    if (crng_ready())
        return;
    // Entropy estimate from the first, second and third differences of
    // the event times: the smallest, halved, capped at 11 bits.
    const int delta = static_cast<int>(static_cast<unsigned int>(now) - static_cast<unsigned int>(state->last_time));
    state->last_time = now;
    const int delta2 = static_cast<int>(static_cast<unsigned int>(delta) - static_cast<unsigned int>(state->last_delta));
    state->last_delta = delta;
    const int delta3 = static_cast<int>(static_cast<unsigned int>(delta2) - static_cast<unsigned int>(state->last_delta2));
    state->last_delta2 = delta2;
    auto mag = [](int v) { return v < 0 ? 0U - static_cast<unsigned int>(v) : static_cast<unsigned int>(v); };
    unsigned int m = min(mag(delta), min(mag(delta2), mag(delta3)));
    m >>= 1;
    const unsigned int bits = min(static_cast<unsigned int>(fls(m)), 11U);
    // The timer divides the count by 64, so the bits are scaled up here; the 1 taken off is the
    // count add_interrupt_randomness makes for the interrupt itself. 3 bits add 191, with that one
    // 192, and 192 / 64 is 3 again.
    if (in_hardirq())
        irq_randomness.count += (bits * 64 > 1 ? bits * 64 : 1) - 1;
    else
        random_credit_bits(bits);
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
    if (value == input_last_value)
        return;
    input_last_value = static_cast<unsigned char>(value);
    random_timing_add(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

// Disks keep a timing record of their own, made when the disk is.
void random_disk_state_alloc(gendisk *disk)
{
    disk->random_state = kzalloc(sizeof(random_timing_state), GFP_KERNEL);
}

void add_disk_randomness(gendisk *disk)
{
    // A failed allocation in random_disk_state_alloc leaves random_state null; such a disk
    // contributes nothing.
    if (!disk || !disk->random_state)
        return;
    random_timing_add(static_cast<random_timing_state *>(disk->random_state),
                      0x100 + (unsigned)MKDEV((unsigned)disk->major, (unsigned)disk->first_minor));
}

// Meant for a kernel thread that may sleep: kthread_should_stop asks about the current one, and
// the call can take CRNG_RESEED_INTERVAL to return.
void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy_bits)
{
    random_pool_mix(buf, len);
    if (!crng_ready())
        random_credit_bits(entropy_bits);
    // Once ready, a feeding thread gets one batch a minute.
    if (!kthread_should_stop() && crng_ready())
        schedule_timeout_interruptible(CRNG_RESEED_INTERVAL);
}

void add_bootloader_randomness(const void *buf, size_t len)
{
    random_pool_mix(buf, len);
    // Comparing the length first keeps len * 8 from overflowing.
    const size_t bits = len < POOL_BITS / 8 ? len * 8 : POOL_BITS;
    if (!boot_init_done) {
        boot_seed_credit = min(POOL_BITS, boot_seed_credit + static_cast<unsigned int>(bits));
        return;
    }
    if (random_trust_bootloader && !crng_ready())
        random_credit_bits(bits);
}

int random_boot_init(const char *command_line)
{
    const s64 now = ktime_get_real_ns();
    u32 counters[16];
    for (u32 &c : counters)
        c = random_cycle_counter();
    random_pool_mix(counters, sizeof(counters));
    random_pool_mix(&now, sizeof(now));
    static_assert(sizeof(init_uts_ns.name) == 390);
    random_pool_mix(&init_uts_ns.name, sizeof(init_uts_ns.name));
    random_pool_mix(command_line, strlen(command_line));
    add_device_randomness(nullptr, 0);
    // A generator that is already ready gets a new key, so that its output takes in what was just
    // mixed.
    if (crng_ready())
        crng_reseed_base();
    else if (random_trust_cpu)
        random_credit_bits(get_random_bytes_arch(nullptr, 0) * 8);
    boot_init_done = true;
    if (random_trust_bootloader && !crng_ready())
        random_credit_bits(boot_seed_credit);
    // Without trust in the bootloader the waiting credit is dropped here, though the seed itself
    // stays mixed in.
    boot_seed_credit = 0;
    memzero_explicit(counters, sizeof(counters));
    return 0;
}

int random_trust_cpu_option(char *arg) { return arg ? kstrtobool(arg, &random_trust_cpu) : -EINVAL; }
int random_trust_bootloader_option(char *arg) { return arg ? kstrtobool(arg, &random_trust_bootloader) : -EINVAL; }
early_boot_option("random.trust_cpu", random_trust_cpu_option);
early_boot_option("random.trust_bootloader", random_trust_bootloader_option);
module_param_named("random", ratelimit_disable, random_ratelimit_disable, int, 0644);

namespace {
void random_entropy_timer(wheel_timer *)
{
    if (!crng_ready())
        random_credit_bits(1);
}

// Timing jitter between the scheduler and a timer a jiffy away: one bit
// per tick, for the times no other source delivers.
void try_to_generate_entropy()
{
    struct {
        u32 entropy;
        wheel_timer timer;
    } stack;
    stack.entropy = random_cycle_counter();
    // Two equal readings mean the counter is too coarse to show jitter, so the loop below must not
    // earn credit from it.
    if (stack.entropy == random_cycle_counter())
        return;
    timer_setup(&stack.timer, random_entropy_timer, 0);
    while (!crng_ready() && !signal_pending_current()) {
        if (!timer_pending(&stack.timer))
            mod_timer(&stack.timer, jiffies + 1);
        random_pool_mix(&stack.entropy, sizeof(stack.entropy));
        schedule();
        stack.entropy = random_cycle_counter();
    }
    // The timer lies in this stack frame, so it must be stopped, and a running handler finished,
    // before the function returns.
    timer_delete_sync(&stack.timer);
    random_pool_mix(&stack.entropy, sizeof(stack.entropy));
}
} // namespace

int wait_for_random_bytes()
{
    while (!crng_ready()) {
        try_to_generate_entropy();
        wait_entry wait;
        init_wait_entry(&wait, 0);
        // Queued before crng_ready is tested again, so a wake-up between the test and the sleep is
        // not lost. The sleep is limited to a second, after which the jitter source is tried
        // again.
        prepare_to_wait(&crng_ready_wait, &wait, TASK_INTERRUPTIBLE);
        long left = 0;
        if (!crng_ready() && !signal_pending_current())
            left = schedule_timeout(HZ);
        finish_wait(&crng_ready_wait, &wait);
        if (crng_ready())
            return 0;
        if (signal_pending_current())
            return -ERESTARTSYS;
        (void)left;
    }
    return 0;
}

ssize_t random_fill_user(iov_iter *iter)
{
    u32 state[CHACHA_STATE_WORDS];
    u8 block[CHACHA_BLOCK_SIZE];
    size_t ret = 0;
    if (!iov_iter_count(iter))
        return 0;
    // The key words take the 32 output bytes: a copy that never returns
    // leaves no usable key behind.
    crng_state_prepare(state, reinterpret_cast<u8 *>(&state[4]), CHACHA_KEY_SIZE);
    // Up to 32 bytes are served straight from the key words. A longer read does not hand these out
    // but uses them as the key of the blocks that follow.
    if (iov_iter_count(iter) <= CHACHA_KEY_SIZE) {
        ret = _copy_to_iter(&state[4], CHACHA_KEY_SIZE, iter);
        goto out;
    }
    for (;;) {
        chacha_next_block(state, block);
        const size_t copied = _copy_to_iter(block, sizeof(block), iter);
        ret += copied;
        if (!iov_iter_count(iter) || copied != sizeof(block))
            break;
        // Checked after each 4096 bytes, or 64 blocks; a signal ends the read with the count so
        // far, not with an error.
        if (ret % 4096 == 0) {
            if (signal_pending_current())
                break;
            cond_resched();
        }
    }
    memzero_explicit(block, sizeof(block));
out:
    memzero_explicit(state, sizeof(state));
    return ret ? static_cast<ssize_t>(ret) : -EFAULT;
}

ssize_t random_pool_write_user(iov_iter *iter)
{
    size_t ret = 0;
    u8 block[BLAKE2S_BLOCK_SIZE];
    if (!iov_iter_count(iter))
        return 0;
    for (;;) {
        const size_t copied = _copy_from_iter(block, sizeof(block), iter);
        ret += copied;
        // Mixed before the test for a short copy, so the bytes that did arrive are used. Nothing
        // is credited here; RNDADDENTROPY does that for itself afterwards.
        random_pool_mix(block, copied);
        if (!iov_iter_count(iter) || copied != sizeof(block))
            break;
        if (ret % 4096 == 0) {
            if (signal_pending_current())
                break;
            cond_resched();
        }
    }
    memzero_explicit(block, sizeof(block));
    return ret ? static_cast<ssize_t>(ret) : -EFAULT;
}

ssize_t random_dev_read_iter(kiocb *kiocb, iov_iter *iter)
{
    const bool nonblock = (kiocb->ki_flags & (iocb_nowait | iocb_no_io)) ||
                          (kiocb->ki_filp && (kiocb->ki_filp->f_oflags & open_nonblock));
    if (!crng_ready() && nonblock)
        return -EAGAIN;
    const int ret = wait_for_random_bytes();
    if (ret)
        return ret;
    return random_fill_user(iter);
}

ssize_t urandom_read_iter(kiocb *, iov_iter *iter)
{
    if (!crng_ready()) {
        if (!random_ratelimit_disable && urandom_warn_budget <= 0)
            urandom_warn_limit.missed++;
        else if (random_ratelimit_disable || __ratelimit(&urandom_warn_limit)) {
            urandom_warn_budget--;
            pr_notice("random: %s: uninitialized urandom read (%zu bytes read)\n", current_comm(),
                      iov_iter_count(iter));
        }
    }
    return random_fill_user(iter);
}

ssize_t random_dev_write_iter(kiocb *, iov_iter *iter) { return random_pool_write_user(iter); }

__poll_t random_dev_poll(file *filp, poll_request *wait)
{
    poll_wait(filp, &crng_ready_wait, wait);
    // A poller is told to write while the pool still lacks credit and to read afterwards, not both
    // at once.
    return crng_ready() ? EPOLLIN | EPOLLRDNORM : EPOLLOUT | EPOLLWRNORM;
}

namespace {
constexpr unsigned int RNDGETENTCNT = 0x40045200;
constexpr unsigned int RNDADDTOENTCNT = 0x80045201;
constexpr unsigned int RNDADDENTROPY = 0x80085203;
constexpr unsigned int RNDZAPENTCNT = 0x20005204;
constexpr unsigned int RNDCLEARPOOL = 0x20005206;
constexpr unsigned int RNDRESEEDCRNG = 0x20005207;

bool get_user_int(int *v, const void __user *p) { return !_copy_from_user(v, p, sizeof(*v)); }
} // namespace

long random_dev_ioctl(file *, unsigned int cmd, unsigned long arg)
{
    void __user *p = reinterpret_cast<void __user *>(arg);
    int ent_count;
    switch (cmd) {
    case RNDGETENTCNT:
        ent_count = static_cast<int>(READ_ONCE(input_pool.init_bits));
        if (_copy_to_user(p, &ent_count, sizeof(ent_count)))
            return -EFAULT;
        return 0;
    case RNDADDTOENTCNT:
        if (!capable(cap_sys_admin))
            return -EPERM;
        if (!get_user_int(&ent_count, p))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        if (!crng_ready())
            random_credit_bits(static_cast<size_t>(ent_count));
        return 0;
    case RNDADDENTROPY: {
        if (!capable(cap_sys_admin))
            return -EPERM;
        int size;
        // The argument is laid out as the credit in bits, the byte count, then the bytes
        // themselves at offset 8.
        if (!get_user_int(&ent_count, p) || !get_user_int(&size, static_cast<int __user *>(p) + 1))
            return -EFAULT;
        // A negative length would read a huge count of user bytes.
        if (ent_count < 0 || size < 0)
            return -EINVAL;
        iovec iov;
        iov_iter iter;
        const int ret = import_single_range(ITER_SOURCE, static_cast<int __user *>(p) + 2,
                                            static_cast<size_t>(size), &iov, &iter);
        if (ret < 0)
            return ret;
        const ssize_t mixed = random_pool_write_user(&iter);
        // Credit requires the whole buffer to be mixed; after a signal or a fault the part that
        // was read stays in the pool uncredited.
        if (size && mixed != size)
            return -EFAULT;
        if (!crng_ready())
            random_credit_bits(static_cast<size_t>(ent_count));
        return 0;
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
        // Taking entropy away makes nobody safer: accepted, no effect.
        if (!capable(cap_sys_admin))
            return -EPERM;
        return 0;
    case RNDRESEEDCRNG:
        if (!capable(cap_sys_admin))
            return -EPERM;
        // crng_reseed_base would mark the generator ready whatever the credit, so a forced reseed
        // is refused until readiness was earned.
        if (!crng_ready())
            return -ENODATA;
        crng_reseed_base();
        return 0;
    default:
        return -EINVAL;
    }
}

long random_syscall_getrandom(char __user *ubuf, size_t len, unsigned int flags)
{
    constexpr unsigned int GRND_NONBLOCK = 1, GRND_RANDOM = 2, GRND_INSECURE = 4;
    if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
        return -EINVAL;
    // GRND_INSECURE skips the wait for readiness and GRND_RANDOM does not, so the pair contradicts
    // itself. Apart from this test GRND_RANDOM changes nothing.
    if ((flags & (GRND_RANDOM | GRND_INSECURE)) == (GRND_RANDOM | GRND_INSECURE))
        return -EINVAL;
    if (!crng_ready() && !(flags & GRND_INSECURE)) {
        if (flags & GRND_NONBLOCK)
            return -EAGAIN;
        const int ret = wait_for_random_bytes();
        if (ret)
            return ret;
    }
    iovec iov;
    iov_iter iter;
    const int ret = import_single_range(ITER_DEST, ubuf, len, &iov, &iter);
    if (ret)
        return ret;
    return random_fill_user(&iter);
}

namespace {
constinit int sysctl_poolsize = POOL_BITS;
constinit int sysctl_random_write_wakeup_bits = POOL_BITS;
constinit int sysctl_random_min_urandom_seed = CRNG_RESEED_INTERVAL / HZ;

// Writes are accepted and change nothing.
int random_sysctl_readonly_int(const sysctl_entry *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    if (!write)
        return proc_dointvec(table, write, buf, lenp, ppos);
    int dummy;
    // The write is parsed into dummy through a copy of the entry, so bad input can still be
    // reported while the shared table and its value stay as they are.
    sysctl_entry copy = *table;
    copy.data = &dummy;
    copy.maxlen = sizeof(dummy);
    return proc_dointvec(&copy, write, buf, lenp, ppos);
}

int random_sysctl_entropy_avail(const sysctl_entry *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    int bits = static_cast<int>(READ_ONCE(input_pool.init_bits));
    sysctl_entry copy = *table;
    copy.data = &bits;
    return proc_dointvec(&copy, write, buf, lenp, ppos);
}

// "boot_id" is made at its first read and kept; "uuid" is new every read.
int random_sysctl_uuid(const sysctl_entry *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    if (write)
        return -EPERM;
    u8 tmp[16];
    u8 *uuid = static_cast<u8 *>(table->data);
    // The data pointer tells the two entries apart: null for uuid, random_boot_id for boot_id.
    if (!uuid) {
        uuid = tmp;
        generate_random_uuid(uuid);
    } else {
        irq_save_guard irq;
        // Byte 8 carries the UUID variant bits, so a finished UUID is nonzero there and 0 means
        // not made yet. Masking keeps two first readers from each making one.
        if (!uuid[8])
            generate_random_uuid(uuid);
    }
    char text[38];
    snprintf(text, sizeof(text), "%pU\n", uuid);
    // 36 characters and the newline; text has one more byte for the terminator. A read at offset
    // 30 with room for 100 gets 7 bytes, and at offset 37 it gets 0, the end.
    const size_t n = 37;
    if (*ppos >= static_cast<loff_t>(n) || !*lenp) {
        *lenp = 0;
        return 0;
    }
    const size_t want = min(*lenp, n - static_cast<size_t>(*ppos));
    memcpy(buf, text + *ppos, want);
    *lenp = want;
    *ppos += static_cast<loff_t>(want);
    return 0;
}
} // namespace

// The empty last entry ends the table. entropy_avail points at the live counter, but its handler
// prints a local snapshot.
sysctl_entry random_sysctl_table[RANDOM_SYSCTL_ENTRIES + 1] = {
    {"poolsize", &sysctl_poolsize, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"entropy_avail", &input_pool.init_bits, sizeof(int), 0444, nullptr, random_sysctl_entropy_avail, nullptr,
     nullptr, nullptr},
    {"write_wakeup_threshold", &sysctl_random_write_wakeup_bits, sizeof(int), 0644, nullptr,
     random_sysctl_readonly_int, nullptr, nullptr, nullptr},
    {"urandom_min_reseed_secs", &sysctl_random_min_urandom_seed, sizeof(int), 0644, nullptr,
     random_sysctl_readonly_int, nullptr, nullptr, nullptr},
    {"boot_id", random_boot_id, 16, 0444, nullptr, random_sysctl_uuid, nullptr, nullptr, nullptr},
    {"uuid", nullptr, 16, 0444, nullptr, random_sysctl_uuid, nullptr, nullptr, nullptr},
    {},
};
