/* The third-party sources are built as release code: their run-time
   assertions compile to nothing; static assertions stay. */
#ifndef MORVU_DEPS_ASSERT_H
#define MORVU_DEPS_ASSERT_H
#ifndef __cplusplus
#define static_assert _Static_assert
#endif
#endif
#undef assert
#define assert(c) ((void)0)
