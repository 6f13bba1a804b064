/* The library the external-procedure routine fuzzer binds its definitions to. Every function only
   computes with its arguments and never follows a pointer, so a call made under any signature (too
   many or too few arguments, other types, addresses from the input) is harmless; whatever it gets
   wrong is the module's fault. Linked without the C library and with an export list, so that a
   lookup in it finds these functions and nothing else. */
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int fz_answer(void) { return 42; }
EXPORT int fz_add3(int a, int b, int c) { return a + b + c; }
EXPORT short fz_neg16(short x) { return (short)-x; }
EXPORT unsigned char fz_low8(unsigned int x) { return (unsigned char)x; }
EXPORT unsigned short fz_swap16(unsigned short x) { return (unsigned short)((x << 8) | (x >> 8)); }
EXPORT unsigned int fz_not32(unsigned int x) { return ~x; }
EXPORT float fz_halve(float x) { return x * 0.5f; }
EXPORT double fz_mix(double a, float b, int c, short d, unsigned char e) {
  return a + 2.0 * b + 3.0 * c + 4.0 * d + 5.0 * e;
}
EXPORT double fz_sum8(double a, double b, double c, double d, double e, double f, double g,
                      double h) {
  return a + b + c + d + e + f + g + h;
}
EXPORT long long fz_sum19(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9,
                          int a10, int a11, int a12, int a13, int a14, int a15, int a16, int a17,
                          int a18, int a19) {
  return (long long)a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + a10 + a11 + a12 + a13 + a14 + a15 +
         a16 + a17 + a18 + a19;
}
/* An address taken as a number and given back: the pointer is never followed. */
EXPORT uintptr_t fz_pass(uintptr_t p) { return p; }
EXPORT uintptr_t fz_offset(uintptr_t p, int by) { return p + (uintptr_t)(intptr_t)by; }

static volatile int fz_counter;
EXPORT void fz_store(int x) { fz_counter = x; }
EXPORT int fz_load(void) { return fz_counter; }

/* Sixteen readable bytes, and a text, for EXTPROC_DEREF. */
static const unsigned char fz_block_data[16] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                9, 10, 11, 12, 13, 14, 15, 0};
EXPORT const unsigned char *fz_block(void) { return fz_block_data; }
static const char fz_text_data[] = "text of the fuzz library";
EXPORT const char *fz_text(void) { return fz_text_data; }

/* Found only through the "A" fallback: fz_probe is not exported. */
EXPORT int fz_probeA(void) { return 65; }
