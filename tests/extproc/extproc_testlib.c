/* A small library the external-procedure tests bind to: one function per signature letter as
   argument and as result, widening checks, a function exported only under its "A" name, array
   filling through an address, static data to read back, nineteen mixed arguments, fourteen that
   fill every argument register, a function of variable arguments and a function without
   arguments. */
#include <stdarg.h>
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT unsigned char echo_c(unsigned char x) { return x; }
EXPORT short echo_i(short x) { return x; }
EXPORT unsigned short echo_I(unsigned short x) { return x; }
EXPORT int echo_l(int x) { return x; }
EXPORT unsigned int echo_L(unsigned int x) { return x; }
EXPORT float echo_f(float x) { return x; }
EXPORT double echo_d(double x) { return x; }
EXPORT void *echo_p(void *x) { return x; }

/* Narrow arguments returned as 32-bit integers: shows their sign or zero extension. */
EXPORT int widen_c(unsigned char x) { return x; }
EXPORT int widen_i(short x) { return x; }
EXPORT int widen_I(unsigned short x) { return x; }

EXPORT int add_i(short a, short b) { return a + b; }
EXPORT int add_l(int a, int b) { return a + b; }

/* Only the "A" name is exported. */
EXPORT int greetA(void) { return 65; }

/* out[k] = k * k for k < n. */
EXPORT void fill_squares(int *out, int n) {
  for (int k = 0; k < n; ++k) out[k] = k * k;
}

static const char static_text_data[] = "text from the library";
EXPORT const char *static_text(void) { return static_text_data; }

static const int static_ints_data[4] = {1, -2, 3, -4};
EXPORT const int *static_ints(void) { return static_ints_data; }

/* Sixteen bytes the tests read with every element type. */
static const unsigned char static_block_data[16] = {0x01, 0x80, 0xff, 0xbf, 0x00, 0x00, 0xc0, 0x3f,
                                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x3f};
EXPORT const unsigned char *static_block(void) { return static_block_data; }

/* A procedure and its read-back. */
static int counter;
EXPORT void set_counter(int value) { counter = value; }
EXPORT int get_counter(void) { return counter; }

EXPORT int answer(void) { return 42; }

/* Nineteen arguments of mixed types, in registers and on the stack: each argument weighted by its
   position, so that a misplaced one changes the sum. */
EXPORT double mix19(int a1, double a2, float a3, short a4, unsigned char a5, unsigned short a6,
                    unsigned int a7, double a8, float a9, int a10, double a11, float a12, short a13,
                    int a14, double a15, float a16, unsigned int a17, double a18, int a19) {
  return 1.0 * a1 + 2.0 * a2 + 3.0 * a3 + 4.0 * a4 + 5.0 * a5 + 6.0 * a6 + 7.0 * a7 + 8.0 * a8 +
         9.0 * a9 + 10.0 * a10 + 11.0 * a11 + 12.0 * a12 + 13.0 * a13 + 14.0 * a14 + 15.0 * a15 +
         16.0 * a16 + 17.0 * a17 + 18.0 * a18 + 19.0 * a19;
}

/* Six integer and eight floating-point arguments, interleaved: every argument register of the C
   convention on x86-64 and none on the stack; weighted like mix19. */
EXPORT double mix14(int a1, float a2, short a3, double a4, unsigned char a5, float a6,
                    unsigned short a7, double a8, unsigned int a9, double a10, int a11, float a12,
                    double a13, double a14) {
  return 1.0 * a1 + 2.0 * a2 + 3.0 * a3 + 4.0 * a4 + 5.0 * a5 + 6.0 * a6 + 7.0 * a7 + 8.0 * a8 +
         9.0 * a9 + 10.0 * a10 + 11.0 * a11 + 12.0 * a12 + 13.0 * a13 + 14.0 * a14;
}

/* Seven integers: one more than the integer registers hold. */
EXPORT double mix7(int a1, short a2, unsigned char a3, unsigned short a4, unsigned int a5, int a6,
                   int a7) {
  return 1.0 * a1 + 2.0 * a2 + 3.0 * a3 + 4.0 * a4 + 5.0 * a5 + 6.0 * a6 + 7.0 * a7;
}

/* Variable arguments: n doubles after the count, weighted like mix19 from the second position. */
EXPORT double weighted_doubles(int n, ...) {
  va_list args;
  double sum = n;
  va_start(args, n);
  for (int k = 0; k < n; ++k) sum += (k + 2.0) * va_arg(args, double);
  va_end(args);
  return sum;
}
