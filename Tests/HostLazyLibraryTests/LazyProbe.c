// A library opened late by the tests: integers past the six argument registers, a
// variadic call, and one function in two versions (the old one kept for programs built
// against it, as glibc-style libraries do).
#include <stdarg.h>

long lazy_probe_sum(long a, long b, long c, long d, long e, long f, long g, long h) {
    return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f + 1000000 * g + 10000000 * h;
}

double lazy_probe_variadic(int count, ...) {
    va_list arguments;
    va_start(arguments, count);
    double sum = 0;
    for (int k = 0; k < count; ++k) sum += (k + 1) * va_arg(arguments, double);
    va_end(arguments);
    return sum;
}

int lazy_probe_answer_1(void) { return 1; }
int lazy_probe_answer_2(void) { return 2; }
__asm__(".symver lazy_probe_answer_1, lazy_probe_answer@PROBE_1");
__asm__(".symver lazy_probe_answer_2, lazy_probe_answer@@PROBE_2");
