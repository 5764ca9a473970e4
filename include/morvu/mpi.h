// Multi-precision signed integers of 32-bit limbs, least significant limb
// first, for public-key arithmetic. Limb storage is always wiped when freed.
//
// Every operation that may grow its target returns 0 or -ENOMEM (those
// returning a record return null); on failure the target keeps its value.
#pragma once
#include <morvu/types.h>

using mpi_limb_t = u32;
using mpi_ptr_t = mpi_limb_t *;
using mpi_size_t = int;

constexpr int BITS_PER_MPI_LIMB = 32;
constexpr int BYTES_PER_MPI_LIMB = 4;
// Products of this many limbs and more use Karatsuba.
constexpr int KARATSUBA_THRESHOLD = 16;

constexpr unsigned int MPI_FLAG_SECURE = 4;
constexpr unsigned int MPI_FLAG_IMMUTABLE = 16;
constexpr unsigned int MPI_FLAG_CONST = 32;

struct mpi_record {
    int alloced;
    int nlimbs;
    int nbits;
    int sign;
    unsigned int flags;
    mpi_limb_t *d;
};
static_assert(sizeof(void *) != 4 || sizeof(mpi_record) == 24);
using MPI = mpi_record *;

enum mpi_const_sel { MPI_C_ZERO, MPI_C_ONE, MPI_C_TWO, MPI_C_THREE, MPI_C_FOUR, MPI_C_EIGHT };

// Allocation and lifetime.
MPI mpi_alloc(unsigned int nlimbs);
mpi_ptr_t mpi_limbs_alloc(unsigned int nlimbs);
void mpi_limbs_free(mpi_ptr_t a);
void mpi_limbs_assign(MPI a, mpi_ptr_t ap, unsigned int nlimbs);
[[nodiscard]] int mpi_grow(MPI a, unsigned int nlimbs);
void mpi_free(MPI a);
void mpi_clear(MPI a);

// Copies and small values.
MPI mpi_set(MPI w, MPI u);
MPI mpi_set_ui(MPI w, unsigned long u);
MPI mpi_alloc_word(unsigned long u);
MPI mpi_duplicate(MPI a);
MPI mpi_alloc_same_size(MPI a);
void mpi_cond_swap(MPI a, MPI b, unsigned long swap);
MPI mpi_const(int selector);
int mpi_init();

// Bits, shifts and comparison.
MPI mpi_normalize(MPI a);
unsigned int mpi_get_nbits(MPI a);
int mpi_test_bit(MPI a, unsigned int n);
[[nodiscard]] int mpi_set_highbit(MPI a, unsigned int n);
void mpi_clear_bit(MPI a, unsigned int n);
void mpi_shr_limbs(MPI a, unsigned int count);
[[nodiscard]] int mpi_shl_limbs(MPI a, unsigned int count);
[[nodiscard]] int mpi_shr(MPI x, MPI a, unsigned int n);
[[nodiscard]] int mpi_shl(MPI x, MPI a, unsigned int n);
int mpi_cmp(MPI u, MPI v);
int mpi_cmpabs(MPI u, MPI v);
int mpi_cmp_ui(MPI u, unsigned long v);

// Limb vectors.
mpi_limb_t mpi_limbs_add_same(mpi_ptr_t w, const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n);
mpi_limb_t mpi_limbs_add_word(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t v);
mpi_limb_t mpi_limbs_add(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t un, const mpi_limb_t *v, mpi_size_t vn);
mpi_limb_t mpi_limbs_sub_same(mpi_ptr_t w, const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n);
mpi_limb_t mpi_limbs_sub_word(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t v);
mpi_limb_t mpi_limbs_sub(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t un, const mpi_limb_t *v, mpi_size_t vn);
mpi_limb_t mpi_limbs_mul_word(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t m);
mpi_limb_t mpi_limbs_addmul_word(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t m);
mpi_limb_t mpi_limbs_submul_word(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t m);
mpi_limb_t mpi_limbs_shl(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, unsigned int c);
mpi_limb_t mpi_limbs_shr(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, unsigned int c);
int mpi_limbs_cmp(const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n);

// Products.
struct mpi_karatsuba_ctx {
    mpi_karatsuba_ctx *next;
    mpi_ptr_t tspace;
    mpi_size_t tspace_size;
    mpi_ptr_t tp;
    mpi_size_t tp_size;
};
void mpi_limbs_mul_base(mpi_ptr_t w, const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n);
void mpi_limbs_sqr_base(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n);
void mpi_limbs_mul_karatsuba(mpi_ptr_t w, const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n,
                             mpi_ptr_t scratch);
void mpi_limbs_sqr_karatsuba(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t n, mpi_ptr_t scratch);
[[nodiscard]] int mpi_limbs_mul_equal(mpi_ptr_t w, const mpi_limb_t *u, const mpi_limb_t *v, mpi_size_t n);
[[nodiscard]] int mpi_limbs_mul(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t un, const mpi_limb_t *v,
                                mpi_size_t vn, mpi_limb_t *top);
[[nodiscard]] int mpi_limbs_mul_long(mpi_ptr_t w, const mpi_limb_t *u, mpi_size_t un, const mpi_limb_t *v,
                                     mpi_size_t vn, mpi_karatsuba_ctx *ctx);
void mpi_karatsuba_release(mpi_karatsuba_ctx *ctx);

// Division on limb vectors.
mpi_limb_t mpi_limbs_divmod_word(mpi_ptr_t q, const mpi_limb_t *u, mpi_size_t n, mpi_limb_t d);
mpi_limb_t mpi_limbs_mod_word(const mpi_limb_t *u, mpi_size_t n, mpi_limb_t d);
mpi_limb_t mpi_limbs_divrem(mpi_ptr_t q, mpi_size_t qextra, mpi_ptr_t n, mpi_size_t nn, const mpi_limb_t *d,
                            mpi_size_t dn);

// Signed arithmetic; w may be the same record as an operand.
[[nodiscard]] int mpi_add(MPI w, MPI u, MPI v);
[[nodiscard]] int mpi_subtract(MPI w, MPI u, MPI v);
[[nodiscard]] int mpi_sub_ui(MPI w, MPI u, unsigned long v);
[[nodiscard]] int mpi_multiply(MPI w, MPI u, MPI v);
[[nodiscard]] int mpi_div_trunc_qr(MPI q, MPI r, MPI n, MPI d);
[[nodiscard]] int mpi_div_trunc_rem(MPI r, MPI n, MPI d);
[[nodiscard]] int mpi_div_floor_rem(MPI r, MPI n, MPI d);
[[nodiscard]] int mpi_reduce(MPI r, MPI n, MPI m);
[[nodiscard]] int mpi_addm(MPI w, MPI u, MPI v, MPI m);
[[nodiscard]] int mpi_subm(MPI w, MPI u, MPI v, MPI m);
[[nodiscard]] int mpi_mulm(MPI w, MPI u, MPI v, MPI m);

// Exponentiation and inverse. mpi_powm may sleep.
[[nodiscard]] int mpi_powm(MPI res, MPI base, MPI exp, MPI mod);
// 1 with the inverse in x; 0 when none exists (x untouched); -ENOMEM.
int mpi_invm(MPI x, MPI a, MPI n);

// External formats.
enum mpi_format {
    MPI_FORMAT_SIGNED = 1,
    MPI_FORMAT_BITLEN = 2,
    MPI_FORMAT_LENGTH = 3,
    MPI_FORMAT_HEX = 4,
    MPI_FORMAT_UNSIGNED = 5,
};
constexpr unsigned int MPI_MAX_BITS = 16384;

struct sg_entry;
MPI mpi_read_raw_data(const void *buf, size_t nbytes);
MPI mpi_read_from_buffer(const void *buf, unsigned int *ret_nread);
MPI mpi_read_raw_from_sgl(sg_entry *sgl, unsigned int nbytes);
[[nodiscard]] int mpi_fromstr(MPI val, const char *str);
MPI mpi_scanval(const char *str);
[[nodiscard]] int mpi_read_buffer(MPI a, u8 *buf, unsigned int buf_len, unsigned int *nbytes, int *sign);
void *mpi_get_buffer(MPI a, unsigned int *nbytes, int *sign);
[[nodiscard]] int mpi_write_to_sgl(MPI a, sg_entry *sgl, unsigned int nbytes, int *sign);
[[nodiscard]] int mpi_print(int format, u8 *buf, size_t buflen, size_t *nwritten, MPI a);
