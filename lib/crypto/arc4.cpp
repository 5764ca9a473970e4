// ARC4 key set-up and keystream. The context keeps x one ahead, so the
// next step's index is already in place.
#include <morvu/arc4.h>

int arc4_setkey(arc4_context *ctx, const u8 *in_key, unsigned int key_len)
{
    for (u32 i = 0; i < 256; i++)
        ctx->S[i] = i;
    u32 j = 0, k = 0;
    for (u32 i = 0; i < 256; i++) {
        const u32 a = ctx->S[i];
        j = (j + a + in_key[k]) & 0xff;
        ctx->S[i] = ctx->S[j];
        ctx->S[j] = a;
        if (++k >= key_len)
            k = 0;
    }
    ctx->x = 1;
    ctx->y = 0;
    return 0;
}

void arc4_crypt(arc4_context *ctx, u8 *out, const u8 *in, unsigned int len)
{
    if (!len)
        return;
    u32 *const S = ctx->S;
    u32 x = ctx->x, y = ctx->y;
    u32 a = S[x];
    y = (y + a) & 0xff;
    for (;;) {
        const u32 b = S[y];
        S[y] = a;
        a = (a + b) & 0xff;
        S[x] = b;
        x = (x + 1) & 0xff;
        const u32 ta = S[x];
        const u32 ty = (y + ta) & 0xff;
        *out++ = static_cast<u8>(*in++ ^ S[a]);
        if (--len == 0)
            break;
        y = ty;
        a = ta;
    }
    ctx->x = x;
    ctx->y = y;
}
