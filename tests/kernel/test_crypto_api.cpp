// The crypto API as start-up leaves it: /proc/crypto, the crypto manager's
// threads, its parameters, the compressors over the host tests' fixtures
// (each output's length and CRC-32 printed for the harness to compare with
// the host build's), BLAKE2s against hashlib, and the hot paths' figures.
#include <morvu/ktest.h>
#include "ktest_crypto.h"
#include <morvu/crypto/algapi.h>
#include <morvu/crypto/skcipher.h>
#include <morvu/crypto/hash.h>
#include <morvu/crypto/acompress.h>
#include <morvu/crc32.h>
#include <morvu/lzo.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/vmalloc.h>
#include <morvu/page_alloc.h>
#include <crypto_api_fixtures.h>
#include "ktest_proc.h"
#include "ktest_sysfs.h"
#include "ktest_threads.h"
#include "ktest_scratch.h"

namespace {

// /proc/crypto as the case read it last.
constexpr unsigned long LISTING_SIZE = 32768;
// Filled by read_listing(), which must run before block_of() or a direct search. The text does not
// follow later registrations, so a case reads it again after it adds or removes an algorithm.
char *listing;

// Returns the length read, or a negative error when there is no buffer or the read fails; callers
// check for a value above zero.
long read_listing()
{
    if (!ktest::case_buffer(&listing, LISTING_SIZE))
        return -ENOMEM;
    long n = ktest::proc_test_read("crypto", listing, LISTING_SIZE);
    return n;
}

// Puts the block of one driver from the last listing into out, so a caller can go on searching its
// own buffer afterwards.
const char *block_of(const char *driver, char *out, size_t size)
{
    return ktest::crypto_block_of(listing, driver, out, size);
}

// Steps one character past each match, so overlapping matches count: "\n\n" is found twice in
// three newlines. The needle must not be empty, since an empty one also matches at the terminator.
int count_of(const char *text, const char *needle)
{
    int n = 0;
    for (const char *p = text; (p = strstr(p, needle)); p++)
        n++;
    return n;
}

} // namespace

KTEST(crypto_api, proc_crypto_lists_every_built_in_algorithm_once_tested)
{
    KT_EXPECT(read_listing() > 0);
    static char block[1024];
    // The whole block is compared, refcnt included. A count of 1 means no transform holds the
    // algorithm, so this relies on earlier cases having freed theirs.
    KT_EXPECT_STREQ(block_of("deflate-scomp", block, sizeof(block)),
                    "name         : deflate\ndriver       : deflate-scomp\nmodule       : kernel\n"
                    "priority     : 0\nrefcnt       : 1\nselftest     : passed\ninternal     : no\n"
                    "type         : scomp\n\n");
    KT_EXPECT(strstr(block_of("deflate-generic", block, sizeof(block)), "type         : compression\n"));
    KT_EXPECT(strstr(block_of("blake2s-256-generic", block, sizeof(block)),
                     "type         : shash\nblocksize    : 64\ndigestsize   : 32\n"));
    KT_EXPECT(strstr(block_of("ecb-cipher_null", block, sizeof(block)),
                     "type         : skcipher\nasync        : no\nblocksize    : 1\nmin keysize  : 0\n"
                     "max keysize  : 0\nivsize       : 0\nchunksize    : 1\nwalksize     : 1\n"));
    static const char *const drivers[] = {
        "cipher_null-generic", "compress_null-generic", "digest_null-generic", "ecb-cipher_null",
        "blake2s-128-generic", "blake2s-160-generic", "blake2s-224-generic", "blake2s-256-generic",
        "deflate-generic",     "deflate-scomp",         "zlib-deflate-scomp",  "lzo-generic",
        "lzo-scomp",           "lzo-rle-generic",       "lzo-rle-scomp",       "zstd-generic",
        "zstd-scomp"};
    for (const char *d : drivers) {
        char key[160];
        // The label in front and the newline behind make the match exact. Without the label,
        // "deflate-scomp" would also be found inside "zlib-deflate-scomp".
        snprintf(key, sizeof(key), "driver       : %s\n", d);
        KT_EXPECT_EQ(count_of(listing, key), 1);
        KT_EXPECT(strstr(block_of(d, block, sizeof(block)), "selftest     : passed\n"));
    }
    // Most recent first; no larval left after start-up.
    KT_EXPECT(strstr(listing, "driver       : zstd-scomp") < strstr(listing, "driver       : cipher_null-generic"));
    KT_EXPECT(!strstr(listing, "type         : larval"));
    // A blank line ends each block, so equal counts show that no block was cut short or run into
    // the next.
    KT_EXPECT_EQ(count_of(listing, "name         : "), count_of(listing, "\n\n"));
}

namespace {

// Name of the thread that last ran kt_create(). The case empties it before a lookup, and an empty
// string afterwards means that the template was not asked to build.
char probe_comm[16];

// Reports success and leaves the data alone; the case looks at how the instance comes about, not
// at what it computes.
int kt_crypt(skcipher_op_request *) { return 0; }

// Notes the calling thread, then builds an instance around the cipher named in tb and registers
// it. The instance is freed here just when registration fails; after a success it stays with the
// template until that is unregistered.
int kt_create(crypto_template_record *tmpl, netlink_attribute **tb)
{
    memcpy(probe_comm, get_current()->comm, sizeof(probe_comm));
    skcipher_instance_record *inst = skcipher_alloc_instance_simple(tmpl, tb);
    if (IS_ERR(inst))
        return (int)PTR_ERR(inst);
    // One function serves both directions.
    inst->alg.encrypt = inst->alg.decrypt = kt_crypt;
    int err = skcipher_register_instance(tmpl, inst);
    if (err)
        inst->free(inst);
    return err;
}

crypto_template_record kt_template = {.name = "kttmpl"};

} // namespace

KTEST(crypto_api, the_first_lookup_of_a_template_name_builds_the_instance_in_a_probe_thread)
{
    // The static initializer gives the name alone, so create has to be set before the template is
    // registered.
    kt_template.create = kt_create;
    KT_EXPECT_EQ(crypto_register_template(&kt_template), 0);
    probe_comm[0] = 0;
    skcipher_transform *tfm = crypto_alloc_skcipher("kttmpl(cipher_null)", 0, 0);
    KT_EXPECT(!IS_ERR(tfm));
    KT_EXPECT_STREQ(probe_comm, "cryptomgr_probe");
    KT_EXPECT(read_listing() > 0);
    static char block[1024];
    // The name keeps the text that was asked for, while the driver name carries the driver that
    // cipher_null resolved to.
    KT_EXPECT(strstr(block_of("kttmpl(cipher_null-generic)", block, sizeof(block)),
                     "name         : kttmpl(cipher_null)\n"));
    KT_EXPECT(strstr(block, "selftest     : passed\n"));
    // Found, not built again.
    probe_comm[0] = 0;
    skcipher_transform *again = crypto_alloc_skcipher("kttmpl(cipher_null)", 0, 0);
    KT_EXPECT(!IS_ERR(again));
    // Still empty, so the second lookup was answered by the registered instance.
    KT_EXPECT_EQ(probe_comm[0], 0);
    // The expectations above do not end the case, so a failed allocation must be kept from the
    // free call.
    if (!IS_ERR(again))
        crypto_free_skcipher(again);
    if (!IS_ERR(tfm))
        crypto_free_skcipher(tfm);
    // Both transforms are gone by now, so nothing uses the instance. Unregistering the template
    // takes the instance out of the listing too.
    crypto_unregister_template(&kt_template);
    KT_EXPECT(read_listing() > 0);
    KT_EXPECT(!strstr(listing, "kttmpl"));
}

KTEST(crypto_api, the_managers_parameters_show_under_sys_module)
{
    KT_SCRATCH(char, page, [PAGE_SIZE]);
    KT_EXPECT(sysfs_test_read("module/cryptomgr/parameters/notests", page) > 0);
    KT_EXPECT_STREQ(page, "N\n");
    KT_EXPECT(sysfs_test_read("module/cryptomgr/parameters/panic_on_fail", page) > 0);
    KT_EXPECT_STREQ(page, "N\n");
    // The parameter can be read but not written at run time, so the write is turned away with
    // -EACCES.
    KT_EXPECT_EQ(sysfs_test_write("module/cryptomgr/parameters/panic_on_fail", "Y", 1), (ssize_t)-EACCES);
}

namespace {

using namespace crypto_fixtures;

// One index runs over two arrays: values below extra_base pick from inputs, and extra_base + 2
// picks extra_inputs[2].
const input &fixture_input(int index) { return index < extra_base ? inputs[index] : extra_inputs[index - extra_base]; }

// The single-call kind for all but zlib-deflate, which only scomp has.
struct coder {
    const char *name;
    // Set by open() for names other than zlib-deflate. It may hold an error pointer, which close()
    // passes over.
    crypto_transform *tfm = nullptr;
    crypto_alg *alg = nullptr;
    // Doubles as the switch in run(): null means the call goes through tfm.
    scomp_algorithm *scomp = nullptr;
    // Workspace handed to the scomp calls; alloc_ctx() may leave an error pointer here.
    void *ctx = nullptr;

    // Returns false on failure and leaves the error pointer in its field, so close() has to be
    // able to follow a failed open().
    bool open()
    {
        if (strcmp(name, "zlib-deflate")) {
            tfm = crypto_alloc_base(name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
            return !IS_ERR(tfm);
        }
        // There is no transform on this path. The lookup returns the algorithm with a reference,
        // which close() gives back through crypto_mod_put().
        alg = crypto_alg_mod_lookup(name, CRYPTO_ALG_TYPE_SCOMPRESS, CRYPTO_ALG_TYPE_MASK);
        if (IS_ERR(alg))
            return false;
        // Steps from the generic record to the scomp record that contains it, to reach its
        // function pointers.
        scomp = crypto_alg_kind_container<scomp_algorithm>(alg);
        ctx = scomp->alloc_ctx(nullptr);
        return !IS_ERR(ctx);
    }
    // Works after a full, a failed or no open(), because null and error pointers are skipped. The
    // workspace goes before the algorithm's reference, as free_ctx() belongs to that algorithm.
    void close()
    {
        if (tfm && !IS_ERR(tfm))
            crypto_free_tfm(tfm);
        if (scomp && !IS_ERR(ctx))
            scomp->free_ctx(nullptr, ctx);
        if (alg && !IS_ERR(alg))
            crypto_mod_put(alg);
    }
    // On entry *dlen is the room in dst, on success the number of bytes written, so callers set it
    // again before each call.
    int run(bool compress, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
    {
        if (scomp)
            return compress ? scomp->compress(nullptr, src, slen, dst, dlen, ctx)
                            : scomp->decompress(nullptr, src, slen, dst, dlen, ctx);
        return compress ? crypto_comp_compress(tfm, src, slen, dst, dlen) : crypto_comp_decompress(tfm, src, slen, dst, dlen);
    }
};

// Seeding with all ones and inverting the result gives the common CRC-32, where "123456789" yields
// cbf43926.
u32 crc32_of(const u8 *p, unsigned int n) { return ~crc32_le(~0u, p, n); }

} // namespace

KTEST(crypto_api, compressors_agree_with_the_host_on_every_fixture)
{
    static coder coders[] = {{"deflate"}, {"zlib-deflate"}, {"lzo"}, {"lzo-rle"}, {"zstd"}};
    u8 *out = static_cast<u8 *>(vmalloc(81920));
    u8 *back = static_cast<u8 *>(vmalloc(81920));
    KT_EXPECT(out && back);
    // On this path no coder has been opened, and close() finds null pointers to skip.
    if (!out || !back)
        goto free;
    for (coder &c : coders) {
        KT_EXPECT(c.open());
        if ((c.tfm && IS_ERR(c.tfm)) || (c.scomp && IS_ERR(c.ctx)))
            continue;
        for (const input &in : inputs) {
            // The full size of out, so compression has room even where the data grows.
            unsigned int dlen = 81920;
            int err = c.run(true, in.data, in.len, out, &dlen);
            KT_EXPECT_EQ(err, 0);
            if (err)
                continue;
            printk("crypto-fixture: %s %s %u %08x\n", c.name, in.name, dlen, crc32_of(out, dlen));
            // Exactly the original length: decompression must manage with no spare byte.
            unsigned int blen = in.len;
            KT_EXPECT_EQ(c.run(false, out, dlen, back, &blen), 0);
            KT_EXPECT_EQ(blen, in.len);
            KT_EXPECT_EQ(memcmp(back, in.data, in.len), 0);
            // An empty input is left out because its length minus one would wrap to 4294967295.
            if (in.len) {
                blen = in.len - 1; // one byte short
                KT_EXPECT_EQ(c.run(false, out, dlen, back, &blen), -EINVAL);
            }
        }
        // Prepared streams, each run by the coder whose name it carries.
        for (const stream &s : streams) {
            if (strcmp(s.alg, c.name))
                continue;
            const input &in = fixture_input(s.input);
            unsigned int blen = 81920;
            // The expected result may be an error code; length and contents are compared just for
            // streams that should decode.
            KT_EXPECT_EQ(c.run(false, s.data, s.len, back, &blen), s.expect);
            if (!s.expect) {
                KT_EXPECT_EQ(blen, in.len);
                KT_EXPECT_EQ(memcmp(back, in.data, in.len), 0);
            }
            // Marks a stream that the compressor must also reproduce byte for byte from the same
            // input.
            if (s.same) {
                unsigned int dlen = 81920;
                KT_EXPECT_EQ(c.run(true, in.data, in.len, out, &dlen), 0);
                KT_EXPECT_EQ(dlen, s.len);
                KT_EXPECT_EQ(memcmp(out, s.data, s.len), 0);
            }
        }
    }
free:
    // Closes the coders that failed to open as well, since those may still hold an algorithm
    // reference.
    for (coder &c : coders)
        c.close();
    vfree(out);
    vfree(back);
}

KTEST(crypto_api, blake2s_matches_hashlib_at_every_size)
{
    static const char *const names[] = {"blake2s-128", "blake2s-160", "blake2s-224", "blake2s-256"};
    static u8 msg[301];
    // The bytes come from the fixtures' own formula, so they match the message behind the stored
    // digests.
    for (unsigned int i = 0; i < sizeof(msg); i++)
        msg[i] = blake2s_message_byte(i);
    for (const char *name : names) {
        shash_transform *tfm = crypto_alloc_shash(name, 0, 0);
        KT_EXPECT(!IS_ERR(tfm));
        if (IS_ERR(tfm))
            continue;
        // Failures are summed, so a long table ends in one expectation per algorithm name.
        int failures = 0;
        for (const blake2s_case &c : blake2s_cases) {
            // The table mixes digest sizes; a case for another size belongs to another name.
            if (c.digestsize != crypto_shash_digestsize(tfm))
                continue;
            // A fresh transform per key length: no way back to unkeyed.
            shash_transform *t = tfm;
            if (c.keylen) {
                t = crypto_alloc_shash(name, 0, 0);
                // The order matters: setkey is not reached with an error pointer. A failure here
                // still lets the digest below run if the transform exists, which may count a
                // second one.
                if (IS_ERR(t) || crypto_shash_setkey(t, c.key, c.keylen))
                    failures++;
            }
            u8 out[32];
            if (!IS_ERR(t) && (crypto_shash_tfm_digest(t, msg, c.len, out) || memcmp(out, c.digest, c.digestsize)))
                failures++;
            // Frees the transform made for a keyed case and spares the shared one, which serves
            // the remaining unkeyed cases.
            if (t != tfm && !IS_ERR(t))
                crypto_free_shash(t);
        }
        KT_EXPECT_EQ(failures, 0);
        crypto_free_shash(tfm);
    }
}

namespace {

// One call per run with the smallest figure kept, since an interrupt or a cold cache can make a
// run slower.
template <typename F> unsigned long best_of(unsigned runs, F &&f) { return ktest::smallest_per_op(runs, 1, f); }

// Reports an empty output and success. It stands in for both directions, so the timed registration
// carries no real coder's work.
int bench_dummy_compress(crypto_transform *, const u8 *, unsigned int, u8 *, unsigned int *dlen)
{
    *dlen = 0;
    return 0;
}

} // namespace

KTEST(crypto_api, bench_the_compressors_lookups_hashes_and_registration)
{
    const u8 *page = static_cast<const u8 *>(__va(0x10000)); // the image text the library rows use
    // Linear-mapped: the acomp figure puts them in scatterlists.
    u8 *out = reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL, 2));
    // Order 2 is four pages, 16,384 bytes with 4 KB pages, which is the room passed to the
    // compressors below.
    u8 *back = reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL, 2));
    KT_EXPECT(out && back);
    if (!out || !back)
        return;
    // The library's own coder on the same page, for the API's overhead.
    void *work = kmalloc(LZO1X_1_MEM_COMPRESS, GFP_KERNEL);
    KT_EXPECT(work);
    // Kept outside the lambda because the decompression that follows needs the compressed length.
    // It is reset in every run, as the call overwrites it.
    size_t lzo_clen = 0;
    unsigned long lzo_lib = best_of(5, [&] {
        lzo_clen = 16384;
        (void)lzo1x_1_compress(page, 4096, out, &lzo_clen, work);
    });
    // Reads what the last compression left in out, so it must come before anything else writes
    // there.
    unsigned long lzo_lib_dec = best_of(5, [&] {
        size_t n = 4096;
        (void)lzo1x_decompress_safe(out, lzo_clen, back, &n);
    });
    kfree(work);
    // The order of the array is fixed: the lines printed at the end take 0 as lzo, 1 as deflate
    // and 2 as zstd.
    struct figure {
        const char *name;
        unsigned long compress, decompress;
    } figures[] = {{"lzo", 0, 0}, {"deflate", 0, 0}, {"zstd", 0, 0}};
    unsigned long zstd_small = 0;
    for (figure &f : figures) {
        crypto_transform *tfm = crypto_alloc_base(f.name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
        KT_EXPECT(!IS_ERR(tfm));
        // A skipped entry keeps its zeros, which the check near the end reports.
        if (IS_ERR(tfm))
            continue;
        unsigned int clen = 0;
        f.compress = best_of(5, [&] {
            clen = 16384;
            (void)crypto_comp_compress(tfm, page, 4096, out, &clen);
        });
        f.decompress = best_of(5, [&] {
            unsigned int dlen = 4096;
            (void)crypto_comp_decompress(tfm, out, clen, back, &dlen);
        });
        // Checked once, after the timing, so the comparison is not part of either figure.
        KT_EXPECT_EQ(memcmp(back, page, 4096), 0);
        // The 16-byte run overwrites out, so it waits until decompression has been timed.
        if (!strcmp(f.name, "zstd"))
            zstd_small = best_of(5, [&] {
                unsigned int dlen = 16384;
                (void)crypto_comp_compress(tfm, page, 16, out, &dlen);
            });
        crypto_free_tfm(tfm);
    }

    // acomp over scomp against the single-call kind, both through LZO.
    unsigned long acomp = 0;
    acomp_transform *atfm = crypto_alloc_acomp("lzo", 0, 0);
    KT_EXPECT(!IS_ERR(atfm));
    if (!IS_ERR(atfm)) {
        acomp_op_request *req = acomp_request_alloc(atfm);
        KT_EXPECT(req);
        if (req) {
            sg_entry src, dst;
            sg_init_one(&src, page, 4096);
            sg_init_one(&dst, out, 16384);
            acomp = best_of(5, [&] {
                // Setting the parameters is inside the timed call and so part of the figure.
                acomp_request_set_params(req, &src, &dst, 4096, 16384);
                (void)crypto_acomp_compress(req);
            });
            // The request goes before the transform it was allocated for.
            acomp_request_free(req);
        }
        crypto_free_acomp(atfm);
    }

    // The figure covers taking the reference and giving it back.
    unsigned long lookup = best_of(5, [] {
        crypto_alg *alg = crypto_alg_mod_lookup("zstd", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
        if (!IS_ERR(alg))
            crypto_mod_put(alg);
    });

    // A keyed BLAKE2s-256 over 1,500 bytes, where an HMAC row would stand.
    unsigned long shash_fig = 0, ahash_fig = 0, null_fig = 0;
    static u8 data[1500];
    memcpy(data, page, sizeof(data));
    static const u8 key[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    shash_transform *sh = crypto_alloc_shash("blake2s-256", 0, 0);
    ahash_transform *ah = crypto_alloc_ahash("blake2s-256", 0, 0);
    KT_EXPECT(!IS_ERR(sh) && !IS_ERR(ah));
    if (!IS_ERR(sh) && !IS_ERR(ah)) {
        // Both kinds get the same key, so their digests can be compared below.
        KT_EXPECT_EQ(crypto_shash_setkey(sh, key, 32), 0);
        KT_EXPECT_EQ(crypto_ahash_setkey(ah, key, 32), 0);
        u8 d1[32], d2[32];
        // The digest on a descriptor of its own, as the adapter's request
        // keeps one: the same call the adapter makes, without the wiping
        // of a descriptor on the stack.
        alignas(8) u8 descbuf[sizeof(shash_op_state) + HASH_MAX_DESCSIZE] = {};
        auto *desc = reinterpret_cast<shash_op_state *>(descbuf);
        desc->tfm = sh;
        shash_fig = best_of(5, [&] { (void)crypto_shash_digest(desc, data, sizeof(data), d1); });
        // The implementation's own request state follows the structure, hence the added reqsize.
        auto *req = static_cast<ahash_op_request *>(kzalloc(sizeof(ahash_op_request) + crypto_ahash_reqsize(ah),
                                                            GFP_KERNEL));
        KT_EXPECT(req);
        if (req) {
            sg_entry sg;
            sg_init_one(&sg, data, sizeof(data));
            ahash_request_set_tfm(req, ah);
            ahash_fig = best_of(5, [&] {
                ahash_request_set_crypt(req, &sg, d2, sizeof(data));
                (void)crypto_ahash_digest(req);
            });
            // Equal digests show that the two figures are for the same work.
            KT_EXPECT_EQ(memcmp(d1, d2, 32), 0);
            kfree(req);
        }
    }
    // Tested one by one, because one of the two may have opened while the other failed.
    if (!IS_ERR(sh))
        crypto_free_shash(sh);
    if (!IS_ERR(ah))
        crypto_free_ahash(ah);

    skcipher_transform *ecb = crypto_alloc_sync_skcipher("ecb(cipher_null)", 0, 0);
    KT_EXPECT(!IS_ERR(ecb));
    if (!IS_ERR(ecb)) {
        // A sync transform bounds the size of its request, so the request fits in a fixed buffer
        // on the stack.
        alignas(8) u8 reqbuf[sizeof(skcipher_op_request) + MAX_SYNC_SKCIPHER_REQSIZE] = {};
        auto *req = reinterpret_cast<skcipher_op_request *>(reqbuf);
        sg_entry sg;
        sg_init_one(&sg, data, sizeof(data));
        skcipher_request_set_tfm(req, ecb);
        null_fig = best_of(5, [&] {
            // The same entry is source and destination, which makes it in place. The IV is null
            // because this mode has an ivsize of 0.
            skcipher_request_set_crypt(req, &sg, &sg, sizeof(data), nullptr);
            (void)crypto_skcipher_encrypt(req);
        });
        crypto_free_skcipher(ecb);
    }

    // One registration with its test thread, as start-up makes each.
    static crypto_alg alg;
    // Starts at the largest value, so the first round replaces it.
    unsigned long reg_best = ~0ul;
    for (int i = 0; i < 3; i++) {
        // Begins each round with a blank record, so nothing written by the previous registration
        // carries over.
        alg = crypto_alg{};
        (void)strscpy(alg.name, "ktbench", sizeof(alg.name));
        (void)strscpy(alg.driver_name, "ktbench-generic", sizeof(alg.driver_name));
        alg.flags = CRYPTO_ALG_TYPE_COMPRESS;
        alg.ops.compress = {bench_dummy_compress, bench_dummy_compress};
        unsigned long t0 = ktest::tb();
        int err = crypto_register_alg(&alg);
        unsigned long t = ktest::tb() - t0;
        KT_EXPECT_EQ(err, 0);
        // The flag is already set when registration returns, so the time above includes the wait
        // for the test thread.
        KT_EXPECT(alg.flags & CRYPTO_ALG_TESTED);
        if (!err)
            crypto_unregister_alg(&alg);
        if (t < reg_best)
            reg_best = t;
    }

    printk("bench: crypto lzo compress 4 KB image text %lu decompress %lu instructions\n", figures[0].compress,
           figures[0].decompress);
    // The differences are unsigned: where the API run came out faster, 900 - 1000 would print as a
    // huge number, so zero is printed.
    printk("bench: crypto lzo over lzo1x_1_compress adds %lu over lzo1x_decompress_safe adds %lu instructions\n",
           figures[0].compress > lzo_lib ? figures[0].compress - lzo_lib : 0,
           figures[0].decompress > lzo_lib_dec ? figures[0].decompress - lzo_lib_dec : 0);
    printk("bench: crypto deflate compress 4 KB image text %lu decompress %lu instructions\n", figures[1].compress,
           figures[1].decompress);
    printk("bench: crypto zstd compress 4 KB image text %lu decompress %lu compress 16 bytes %lu instructions\n",
           figures[2].compress, figures[2].decompress, zstd_small);
    printk("bench: crypto acomp over scomp adds %lu instructions\n",
           acomp > figures[0].compress ? acomp - figures[0].compress : 0);
    printk("bench: crypto crypto_alg_mod_lookup zstd %lu instructions\n", lookup);
    // Here the difference is printed as signed, and a faster ahash run shows as negative.
    printk("bench: crypto blake2s-256 keyed 1500 bytes shash %lu ahash adds %ld instructions\n", shash_fig,
           (long)(ahash_fig - shash_fig));
    printk("bench: crypto ecb(cipher_null) 1500 bytes in place %lu instructions\n", null_fig);
    // reg_best is still in raw ticks, unlike the best_of() figures, so it is converted here.
    printk("bench: crypto registering one algorithm with its test thread %lu instructions\n",
           ktest::per_op(reg_best, 1));
    for (figure &f : figures)
        KT_EXPECT(f.compress && f.compress != ~0ul && f.decompress && f.decompress != ~0ul);
    // The order must match the one given at allocation.
    free_pages(reinterpret_cast<unsigned long>(out), 2);
    free_pages(reinterpret_cast<unsigned long>(back), 2);
}
