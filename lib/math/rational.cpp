// Continued-fraction convergents, ending on the closer semi-convergent
// when the next convergent would pass a limit.
#include <morvu/rational.h>

void rational_best_approximation(unsigned long n, unsigned long d, unsigned long max_n, unsigned long max_d,
                                 unsigned long *best_n, unsigned long *best_d)
{
    unsigned long p_old = 0, q_old = 1, p_cur = 1, q_cur = 0;
    while (d) {
        const unsigned long dp = d;
        const unsigned long a = n / d;
        d = n % d;
        n = dp;
        const unsigned long p_new = p_old + a * p_cur;
        const unsigned long q_new = q_old + a * q_cur;
        if (p_new > max_n || q_new > max_d) {
            // The largest multiplier that keeps both terms within the limits.
            unsigned long t = ~0ul;
            if (q_cur)
                t = (max_d - q_old) / q_cur;
            if (p_cur && (max_n - p_old) / p_cur < t)
                t = (max_n - p_old) / p_cur;
            // On the first step the previous convergent is 1/0, no
            // approximation at all: the semi-convergent always wins.
            if (!q_cur || 2 * t > a || (2 * t == a && q_old * dp > q_cur * d)) {
                p_cur = p_old + t * p_cur;
                q_cur = q_old + t * q_cur;
            }
            break;
        }
        p_old = p_cur;
        p_cur = p_new;
        q_old = q_cur;
        q_cur = q_new;
    }
    *best_n = p_cur;
    *best_d = q_cur;
}
