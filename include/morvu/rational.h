// Best rational approximation n/d within limits on numerator and
// denominator (clock dividers, baud-rate fractions).
#pragma once

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator);
