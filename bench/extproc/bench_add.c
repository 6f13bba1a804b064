/* The trivial function the benchmark binds to. */
__attribute__((visibility("default"))) int bench_add(int a, int b) { return a + b; }
