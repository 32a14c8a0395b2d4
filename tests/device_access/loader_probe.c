/* A run-time library for the loader test: it has probe_a, probe_b and
 * probe_d, and lacks probe_c. */
__attribute__((visibility("default"))) int probe_a(void) { return 11; }
__attribute__((visibility("default"))) int probe_b(void) { return 22; }
__attribute__((visibility("default"))) int probe_d(void) { return 44; }
