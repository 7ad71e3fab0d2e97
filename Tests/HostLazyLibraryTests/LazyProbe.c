// A library linked lazily by the tests, with every kind of argument a trampoline must
// carry: integers past the six registers, doubles past the eight, and a variadic call.
#include <stdarg.h>

long lazy_probe_sum(long a, long b, long c, long d, long e, long f, long g, long h) {
    return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f + 1000000 * g + 10000000 * h;
}

double lazy_probe_mix(int scale, double a, double b, double c, double d, double e, double f, double g, double h,
                      double i, long offset) {
    return scale * (a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i) + (double)offset;
}

double lazy_probe_variadic(int count, ...) {
    va_list arguments;
    va_start(arguments, count);
    double sum = 0;
    for (int k = 0; k < count; ++k) sum += (k + 1) * va_arg(arguments, double);
    va_end(arguments);
    return sum;
}
