// A library whose own dependency the loader finds beside it ($ORIGIN), its table past the
// first 4 KiB as LazyNeeded.c's is.
const unsigned char lazy_needer_table[65536] = {6};

int lazy_needed(void);

int lazy_needer(void) { return lazy_needer_table[0] * lazy_needed(); }
