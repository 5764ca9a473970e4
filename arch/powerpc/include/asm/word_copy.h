// Copies between word-aligned areas that do not overlap, eight words a
// step by one load-multiple and one store-multiple through r24-r31 (the
// compiler saves those the caller holds). For short copies on hot paths,
// where the word moves of memcpy cost an instruction each.
#pragma once
#include <morvu/types.h>

namespace arch_word_copy {
template <size_t Words> struct __attribute__((may_alias)) block {
    u32 w[Words];
};

template <size_t Off, size_t N> [[gnu::always_inline]] inline void copy_from(void *to, const void *from)
{
    if constexpr (Off < N) {
        constexpr size_t words = (N - Off) / 4 < 8 ? (N - Off) / 4 : 8;
        using piece = block<words>;
        asm volatile("lmw %[r],%[o](%[f])\n\t"
            "stmw %[r],%[o](%[t])"
            : "=m"(*reinterpret_cast<piece *>(static_cast<u8 *>(to) + Off))
            : [t] "b"(to), [f] "b"(from), [o] "n"(Off), [r] "n"(32 - words),
              "m"(*reinterpret_cast<const piece *>(static_cast<const u8 *>(from) + Off))
            : "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31");
        copy_from<Off + 4 * words, N>(to, from);
    }
}
} // namespace arch_word_copy

// N bytes from byte Off of each, both multiples of 4.
template <size_t N, size_t Off = 0> [[gnu::always_inline]] inline void arch_copy_words(void *to, const void *from)
{
    static_assert(N % 4 == 0 && Off % 4 == 0 && N > 0);
    arch_word_copy::copy_from<Off, Off + N>(to, from);
}

// The same copy for a caller that keeps few values and no frame of its
// own (a leaf on a hot path): the asm saves r14-r31 on a frame it opens
// and closes itself and moves eighteen words a step, so the compiler has
// no high register to save around it. The two bases are pinned to
// volatile registers, outside the loaded range.
template <size_t N, size_t Off = 0> [[gnu::always_inline]] inline void arch_copy_words_own_frame(void *to, const void *from)
{
    static_assert(N % 4 == 0 && Off % 4 == 0 && N > 0 && Off + N < 32768);
    constexpr size_t words = N / 4, step = 18;
    using piece = arch_word_copy::block<words>;
    register void *t asm("r11") = to;
    register const void *f asm("r12") = from;
    asm volatile("stwu 1,-80(1)\n\t"
                 "stmw 14,8(1)\n\t"
                 ".set .Lwcof_at,%[o]\n\t"
                 ".rept %[full]\n\t"
                 "lmw 14,.Lwcof_at(%[f])\n\t"
                 "stmw 14,.Lwcof_at(%[t])\n\t"
                 ".set .Lwcof_at,.Lwcof_at+72\n\t"
                 ".endr\n\t"
                 ".if %[rest]\n\t"
                 "lmw %[r],.Lwcof_at(%[f])\n\t"
                 "stmw %[r],.Lwcof_at(%[t])\n\t"
                 ".endif\n\t"
                 "lmw 14,8(1)\n\t"
                 "addi 1,1,80"
                 : "=m"(*reinterpret_cast<piece *>(static_cast<u8 *>(to) + Off))
                 : [t] "b"(t), [f] "b"(f), [o] "n"(Off), [full] "n"(words / step), [rest] "n"(words % step),
                   [r] "n"(32 - (words % step ? words % step : step)),
                   "m"(*reinterpret_cast<const piece *>(static_cast<const u8 *>(from) + Off)));
}

// n bytes, n at least 32: whole lines, then the whole words left as the
// eight words that end with them (again over bytes already copied), then
// a half-word and a byte.
[[gnu::always_inline]] inline void arch_copy_aligned(void *to, const void *from, size_t n)
{
    u8 *d = static_cast<u8 *>(to);
    const u8 *s = static_cast<const u8 *>(from);
    unsigned long t;
    asm volatile("srwi. %[t],%[n],6\n\t"
                 "beq 2f\n\t"
                 "mtctr %[t]\n"
                 "1:\tlmw 24,0(%[s])\n\t"
                 "stmw 24,0(%[d])\n\t"
                 "lmw 24,32(%[s])\n\t"
                 "stmw 24,32(%[d])\n\t"
                 "addi %[s],%[s],64\n\t"
                 "addi %[d],%[d],64\n\t"
                 "bdnz 1b\n"
                 "2:\tandi. %[t],%[n],32\n\t"
                 "beq 3f\n\t"
                 "lmw 24,0(%[s])\n\t"
                 "stmw 24,0(%[d])\n\t"
                 "addi %[s],%[s],32\n\t"
                 "addi %[d],%[d],32\n"
                 "3:\trlwinm. %[t],%[n],0,27,29\n\t"
                 "beq 4f\n\t"
                 "add %[s],%[s],%[t]\n\t"
                 "add %[d],%[d],%[t]\n\t"
                 "lmw 24,-32(%[s])\n\t"
                 "stmw 24,-32(%[d])\n"
                 "4:\tandi. %[t],%[n],2\n\t"
                 "beq 5f\n\t"
                 "lhz %[t],0(%[s])\n\t"
                 "sth %[t],0(%[d])\n\t"
                 "addi %[s],%[s],2\n\t"
                 "addi %[d],%[d],2\n"
                 "5:\tandi. %[t],%[n],1\n\t"
                 "beq 6f\n\t"
                 "lbz %[t],0(%[s])\n\t"
                 "stb %[t],0(%[d])\n"
                 "6:"
                 : [s] "+b"(s), [d] "+b"(d), [t] "=&r"(t)
                 : [n] "r"(n)
                 : "cr0", "ctr", "memory", "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31");
}
