/* A socket filter built with type information: /test/btf loads the
 * object's types, then the program with its function and line records. */
typedef unsigned int u32;

struct __sk_buff {
    u32 len;
};

/* A key and a value type for a map created from these types. */
struct pair {
    u32 key;
    u32 hits;
};
struct pair btf_pair_proto;

/* Not used by the program: it gives the object a .bss section. */
int btf_counter;

__attribute__((section("socket"), used)) int btf_filter(struct __sk_buff *ctx)
{
    u32 n = ctx->len;
    if (n > 10)
        return 2;
    return 1;
}

/* A global function is checked against its prototype on its own; a pointer
 * argument is not something that check accepts. */
__attribute__((section("socket_calls"), noinline)) int btf_ptr_arg(u32 *p)
{
    return p ? 3 : 4;
}

__attribute__((section("socket_calls"), used)) int btf_calls(struct __sk_buff *ctx)
{
    u32 n = ctx->len;
    return btf_ptr_arg(&n);
}
