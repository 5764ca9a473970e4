// Point arithmetic over prime fields for Weierstrass (Jacobian), Montgomery
// (x-only ladder) and twisted Edwards (projective) curves, with fixed-size
// field routines for 2^255 - 19 and 2^448 - 2^224 - 1.
#pragma once
#include <morvu/mpi.h>

enum mpi_ec_model {
    MPI_EC_WEIERSTRASS = 0,
    MPI_EC_MONTGOMERY = 1,
    MPI_EC_EDWARDS = 2,
};

enum mpi_ec_dialect {
    MPI_EC_DIALECT_STANDARD = 0,
    MPI_EC_DIALECT_ED25519 = 1,
};

struct mpi_point {
    MPI x, y, z;
};

struct mpi_ec_context;
// Field operations: result, operands, context; 0 or -ENOMEM.
using mpi_ec_field_op = int (*)(MPI w, MPI u, MPI v, mpi_ec_context *ctx);
using mpi_ec_field_op1 = int (*)(MPI w, MPI u, mpi_ec_context *ctx);

constexpr int MPI_EC_SCRATCH = 11;

struct mpi_ec_context {
    mpi_ec_model model;
    mpi_ec_dialect dialect;
    int flags;
    unsigned int nbits;
    // Montgomery curves hold (a - 2) / 4 in a and 1 / b in b.
    MPI p, a, b;
    mpi_point *G;
    MPI n;
    unsigned int h;
    mpi_point *Q;
    MPI d;
    const char *name;
    struct {
        u8 a_is_pminus3 : 1;
        u8 two_inv_p : 1;
    } valid;
    int a_is_pminus3;
    MPI two_inv_p;
    void *p_barrett;
    MPI scratch[MPI_EC_SCRATCH];
    mpi_ec_field_op addm;
    mpi_ec_field_op subm;
    mpi_ec_field_op mulm;
    mpi_ec_field_op1 pow2;
    mpi_ec_field_op1 mul2;
};

mpi_point *mpi_point_new(unsigned int nbits);
void mpi_point_release(mpi_point *p);
[[nodiscard]] int mpi_point_init(mpi_point *p);
void mpi_point_free_parts(mpi_point *p);

// The context copies p, a and b; a negative a is first replaced in place
// by p - |a|. 0 or -ENOMEM.
[[nodiscard]] int mpi_ec_init(mpi_ec_context *ctx, mpi_ec_model model, mpi_ec_dialect dialect, int flags,
                              MPI p, MPI a, MPI b);
void mpi_ec_deinit(mpi_ec_context *ctx);
// 0, or -1 for the point at infinity or an unsupported request; -ENOMEM.
int mpi_ec_get_affine(MPI x, MPI y, mpi_point *point, mpi_ec_context *ctx);
[[nodiscard]] int mpi_ec_dup_point(mpi_point *result, mpi_point *point, mpi_ec_context *ctx);
[[nodiscard]] int mpi_ec_add_points(mpi_point *result, mpi_point *p1, mpi_point *p2, mpi_ec_context *ctx);
[[nodiscard]] int mpi_ec_mul_point(mpi_point *result, MPI scalar, mpi_point *point, mpi_ec_context *ctx);
// 1 on the curve, 0 not; -ENOMEM.
int mpi_ec_curve_point(mpi_point *point, mpi_ec_context *ctx);
