// A library that only LazyNeeder.c needs, so a test can cut a copy of it short. Its
// table fills pages well past the first 4 KiB, as a real library's code does.
const unsigned char lazy_needed_table[65536] = {7};

int lazy_needed(void) { return lazy_needed_table[0]; }
