// The projection kernel in two forms: SSE2 (every x86-64 processor) and
// AVX2 with FMA, each working on tiles of four weight rows against two or
// three rows of x so that a weight row loaded once serves them all.
#include "lumolib/embedding/transformer_kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lumolib::embedding::kernels {

namespace {

// One dot product, for the tiles' leftovers.
float dot_plain(const float* a, const float* b, std::size_t from, std::size_t to) {
  // The range is half-open, and an empty one returns 0, so callers add the result without first
  // testing for leftover columns. With 10 inputs and vectors of four, a caller passes 8 to 10 and
  // gets the products of columns 8 and 9.
  float sum = 0.0f;
  for (std::size_t k = from; k < to; ++k) sum += a[k] * b[k];
  return sum;
}

#if defined(__x86_64__)

// Adds the four lanes by folding twice. For lanes 1, 2, 3, 4 the high pair is added to the low
// pair, giving 4 and 6 in the two lowest lanes; the shuffle 0x55 then copies lane 1 everywhere so
// that the scalar add yields 10.
float sum_lanes(__m128 v) {
  __m128 high = _mm_movehl_ps(v, v);
  v = _mm_add_ps(v, high);
  high = _mm_shuffle_ps(v, v, 0x55);
  return _mm_cvtss_f32(_mm_add_ss(v, high));
}

// All matrices are stored row by row: x is rows by inputs, w is outputs by inputs, and y is rows
// by outputs. Entry (r, j) of y is the dot product of row r of x with row j of w. Entries are
// overwritten, not added to, and y must not overlap x or w, because results are stored while later
// tiles still have inputs to read.
void project_sse2(const float* x, std::size_t rows, std::size_t inputs, const float* w, std::size_t outputs,
                  float* y) {
  // Rounds down to a multiple of four, so 10 inputs give 8. Vector loads stop there and never read
  // past the end of a row; with fewer than four inputs this is 0 and dot_plain does all the work.
  const std::size_t whole = inputs / 4 * 4;
  std::size_t j = 0;
  // The bound is written as a sum because outputs - 4 would wrap round for fewer than four
  // outputs, the type being unsigned. With 10 outputs the tiles start at 0 and 4, and j is left at
  // 8 for the last loop.
  for (; j + 4 <= outputs; j += 4) {
    const float* w0 = w + j * inputs;
    const float* w1 = w0 + inputs;
    const float* w2 = w1 + inputs;
    const float* w3 = w2 + inputs;
    std::size_t r = 0;
    // Eight running sums, two vectors of x and one of weights make eleven live values, which fit
    // in the sixteen SSE registers with room for the products.
    for (; r + 2 <= rows; r += 2) {
      const float* a = x + r * inputs;
      const float* b = a + inputs;
      __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
      for (std::size_t k = 0; k < whole; k += 4) {
        // Unaligned loads are needed: a row starts at a multiple of inputs, which need not be a
        // multiple of four floats.
        const __m128 xa = _mm_loadu_ps(a + k), xb = _mm_loadu_ps(b + k);
        // v is reused for each weight row in turn, so both rows of x must take their product
        // before the next load replaces it.
        __m128 v = _mm_loadu_ps(w0 + k);
        a0 = _mm_add_ps(a0, _mm_mul_ps(xa, v));
        b0 = _mm_add_ps(b0, _mm_mul_ps(xb, v));
        v = _mm_loadu_ps(w1 + k);
        a1 = _mm_add_ps(a1, _mm_mul_ps(xa, v));
        b1 = _mm_add_ps(b1, _mm_mul_ps(xb, v));
        v = _mm_loadu_ps(w2 + k);
        a2 = _mm_add_ps(a2, _mm_mul_ps(xa, v));
        b2 = _mm_add_ps(b2, _mm_mul_ps(xb, v));
        v = _mm_loadu_ps(w3 + k);
        a3 = _mm_add_ps(a3, _mm_mul_ps(xa, v));
        b3 = _mm_add_ps(b3, _mm_mul_ps(xb, v));
      }
      // Neighbouring rows of y are outputs floats apart, whatever the tile width. For r = 2, j = 4
      // and 10 outputs, ya is y + 24 and yb is y + 34.
      float* ya = y + r * outputs + j;
      float* yb = ya + outputs;
      ya[0] = sum_lanes(a0) + dot_plain(a, w0, whole, inputs);
      ya[1] = sum_lanes(a1) + dot_plain(a, w1, whole, inputs);
      ya[2] = sum_lanes(a2) + dot_plain(a, w2, whole, inputs);
      ya[3] = sum_lanes(a3) + dot_plain(a, w3, whole, inputs);
      yb[0] = sum_lanes(b0) + dot_plain(b, w0, whole, inputs);
      yb[1] = sum_lanes(b1) + dot_plain(b, w1, whole, inputs);
      yb[2] = sum_lanes(b2) + dot_plain(b, w2, whole, inputs);
      yb[3] = sum_lanes(b3) + dot_plain(b, w3, whole, inputs);
    }
    // Continues from the r the pair loop left, so it runs at most once, for the last row of an odd
    // count.
    for (; r < rows; ++r) {
      const float* a = x + r * inputs;
      __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (std::size_t k = 0; k < whole; k += 4) {
        const __m128 xa = _mm_loadu_ps(a + k);
        a0 = _mm_add_ps(a0, _mm_mul_ps(xa, _mm_loadu_ps(w0 + k)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(xa, _mm_loadu_ps(w1 + k)));
        a2 = _mm_add_ps(a2, _mm_mul_ps(xa, _mm_loadu_ps(w2 + k)));
        a3 = _mm_add_ps(a3, _mm_mul_ps(xa, _mm_loadu_ps(w3 + k)));
      }
      float* ya = y + r * outputs + j;
      ya[0] = sum_lanes(a0) + dot_plain(a, w0, whole, inputs);
      ya[1] = sum_lanes(a1) + dot_plain(a, w1, whole, inputs);
      ya[2] = sum_lanes(a2) + dot_plain(a, w2, whole, inputs);
      ya[3] = sum_lanes(a3) + dot_plain(a, w3, whole, inputs);
    }
  }
  // Takes the up to three weight rows that fill no tile, one dot product at a time.
  for (; j < outputs; ++j) {
    const float* wj = w + j * inputs;
    for (std::size_t r = 0; r < rows; ++r) {
      const float* a = x + r * inputs;
      __m128 acc = _mm_setzero_ps();
      for (std::size_t k = 0; k < whole; k += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(wj + k)));
      y[r * outputs + j] = sum_lanes(acc) + dot_plain(a, wj, whole, inputs);
    }
  }
}

// Folds the upper four lanes onto the lower four and leaves the rest to sum_lanes: lanes 1 to 8
// become 6, 8, 10, 12, and then 36.
__attribute__((target("avx2,fma"))) float sum_lanes_avx(__m256 v) {
  return sum_lanes(_mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
}

// Writes the four sums of one row of x (their leftover columns added) to y.
__attribute__((target("avx2,fma"))) void store_four(const float* a, const float* w, std::size_t inputs,
                                                    std::size_t whole, __m256 s0, __m256 s1, __m256 s2, __m256 s3,
                                                    float* y) {
  // w is the first of four consecutive weight rows. whole must be the value the caller's vector
  // loop stopped at; a smaller one would count columns twice and a larger one would skip some.
  y[0] = sum_lanes_avx(s0) + dot_plain(a, w, whole, inputs);
  y[1] = sum_lanes_avx(s1) + dot_plain(a, w + inputs, whole, inputs);
  y[2] = sum_lanes_avx(s2) + dot_plain(a, w + 2 * inputs, whole, inputs);
  y[3] = sum_lanes_avx(s3) + dot_plain(a, w + 3 * inputs, whole, inputs);
}

// Three rows of x against four weight rows: twelve running sums.
__attribute__((target("avx2,fma"))) void tile3_avx2(const float* x, std::size_t inputs, const float* w,
                                                    std::size_t outputs, float* y) {
  // Eight floats fill one AVX register, so 20 inputs give 16 and columns 16 to 19 go to dot_plain
  // through store_four.
  const std::size_t whole = inputs / 8 * 8;
  const float* a = x;
  const float* b = a + inputs;
  const float* c = b + inputs;
  const float* w0 = w;
  const float* w1 = w0 + inputs;
  const float* w2 = w1 + inputs;
  const float* w3 = w2 + inputs;
  // Twelve sums, three vectors of x and one of weights use exactly the sixteen AVX registers. A
  // further row or weight column in the tile would force sums out to memory inside the loop.
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0, c0 = a0,
         c1 = a0, c2 = a0, c3 = a0;
  for (std::size_t k = 0; k < whole; k += 8) {
    const __m256 xa = _mm256_loadu_ps(a + k), xb = _mm256_loadu_ps(b + k), xc = _mm256_loadu_ps(c + k);
    __m256 v = _mm256_loadu_ps(w0 + k);
    // A fused multiply-add rounds once where the SSE2 form rounds twice, and the lanes are grouped
    // differently, so the two forms can differ in the last bits. Do not expect them to match
    // exactly.
    a0 = _mm256_fmadd_ps(xa, v, a0);
    b0 = _mm256_fmadd_ps(xb, v, b0);
    c0 = _mm256_fmadd_ps(xc, v, c0);
    v = _mm256_loadu_ps(w1 + k);
    a1 = _mm256_fmadd_ps(xa, v, a1);
    b1 = _mm256_fmadd_ps(xb, v, b1);
    c1 = _mm256_fmadd_ps(xc, v, c1);
    v = _mm256_loadu_ps(w2 + k);
    a2 = _mm256_fmadd_ps(xa, v, a2);
    b2 = _mm256_fmadd_ps(xb, v, b2);
    c2 = _mm256_fmadd_ps(xc, v, c2);
    v = _mm256_loadu_ps(w3 + k);
    a3 = _mm256_fmadd_ps(xa, v, a3);
    b3 = _mm256_fmadd_ps(xb, v, b3);
    c3 = _mm256_fmadd_ps(xc, v, c3);
  }
  store_four(a, w, inputs, whole, a0, a1, a2, a3, y);
  // y points at the tile's first column in its first row, so stepping by outputs reaches the same
  // column one row down.
  store_four(b, w, inputs, whole, b0, b1, b2, b3, y + outputs);
  store_four(c, w, inputs, whole, c0, c1, c2, c3, y + 2 * outputs);
}

// Two rows of x against four weight rows: eight running sums.
__attribute__((target("avx2,fma"))) void tile2_avx2(const float* x, std::size_t inputs, const float* w,
                                                    std::size_t outputs, float* y) {
  const std::size_t whole = inputs / 8 * 8;
  const float* a = x;
  const float* b = a + inputs;
  const float* w0 = w;
  const float* w1 = w0 + inputs;
  const float* w2 = w1 + inputs;
  const float* w3 = w2 + inputs;
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
  for (std::size_t k = 0; k < whole; k += 8) {
    const __m256 xa = _mm256_loadu_ps(a + k), xb = _mm256_loadu_ps(b + k);
    __m256 v = _mm256_loadu_ps(w0 + k);
    a0 = _mm256_fmadd_ps(xa, v, a0);
    b0 = _mm256_fmadd_ps(xb, v, b0);
    v = _mm256_loadu_ps(w1 + k);
    a1 = _mm256_fmadd_ps(xa, v, a1);
    b1 = _mm256_fmadd_ps(xb, v, b1);
    v = _mm256_loadu_ps(w2 + k);
    a2 = _mm256_fmadd_ps(xa, v, a2);
    b2 = _mm256_fmadd_ps(xb, v, b2);
    v = _mm256_loadu_ps(w3 + k);
    a3 = _mm256_fmadd_ps(xa, v, a3);
    b3 = _mm256_fmadd_ps(xb, v, b3);
  }
  store_four(a, w, inputs, whole, a0, a1, a2, a3, y);
  store_four(b, w, inputs, whole, b0, b1, b2, b3, y + outputs);
}

// One row of x against four weight rows.
__attribute__((target("avx2,fma"))) void tile1_avx2(const float* a, std::size_t inputs, const float* w, float* y) {
  // Each sum is built by the same steps in the same order as in the wider tiles, so a row's vector
  // sums do not depend on which tile it falls in. No outputs argument is needed, since a single
  // row of y is written.
  const std::size_t whole = inputs / 8 * 8;
  const float* w0 = w;
  const float* w1 = w0 + inputs;
  const float* w2 = w1 + inputs;
  const float* w3 = w2 + inputs;
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t k = 0; k < whole; k += 8) {
    const __m256 xa = _mm256_loadu_ps(a + k);
    a0 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(w0 + k), a0);
    a1 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(w1 + k), a1);
    a2 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(w2 + k), a2);
    a3 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(w3 + k), a3);
  }
  store_four(a, w, inputs, whole, a0, a1, a2, a3, y);
}

// Uses the same layout and overwriting of y as project_sse2. It must run only on a processor with
// both AVX2 and FMA, which project_rows_in checks first.
__attribute__((target("avx2,fma"))) void project_avx2(const float* x, std::size_t rows, std::size_t inputs,
                                                      const float* w, std::size_t outputs, float* y) {
  const std::size_t whole = inputs / 8 * 8;
  std::size_t j = 0;
  for (; j + 4 <= outputs; j += 4) {
    const float* wj = w + j * inputs;
    std::size_t r = 0;
    // The three loops share r and go from the widest tile to the narrowest: 8 rows are taken as 3,
    // 3 and 2, and 7 rows as 3, 3 and 1.
    for (; r + 3 <= rows; r += 3) tile3_avx2(x + r * inputs, inputs, wj, outputs, y + r * outputs + j);
    for (; r + 2 <= rows; r += 2) tile2_avx2(x + r * inputs, inputs, wj, outputs, y + r * outputs + j);
    for (; r < rows; ++r) tile1_avx2(x + r * inputs, inputs, wj, y + r * outputs + j);
  }
  for (; j < outputs; ++j) {
    const float* wj = w + j * inputs;
    for (std::size_t r = 0; r < rows; ++r) {
      const float* a = x + r * inputs;
      __m256 acc = _mm256_setzero_ps();
      for (std::size_t k = 0; k < whole; k += 8)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(wj + k), acc);
      y[r * outputs + j] = sum_lanes_avx(acc) + dot_plain(a, wj, whole, inputs);
    }
  }
}

// Clears every vector register after the AVX2 form: measured here, the SSE
// code that runs next (the matrix library's) ran at about half its speed for
// the rest of the process when only the compiler's vzeroupper preceded it.
// The registers are the caller's to lose across a call, so this is safe.
__attribute__((target("avx2,fma"), noinline)) void clear_upper() { _mm256_zeroall(); }

// Both features are tested because the processor reports them separately and the kernels use
// instructions from each. The init call makes the query valid even when this runs during static
// initialization.
bool detect_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#else

// Passing 0 to inputs makes dot_plain cover the whole row, with no vector part before it.
void project_plain(const float* x, std::size_t rows, std::size_t inputs, const float* w, std::size_t outputs,
                   float* y) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < outputs; ++j) y[r * outputs + j] = dot_plain(x + r * inputs, w + j * inputs, 0, inputs);
}

#endif

}  // namespace

bool uses_avx2_fma() {
#if defined(__x86_64__)
  // A function-local static is set once, on the first call, even if several threads arrive
  // together; later calls just read the stored answer.
  static const bool supported = detect_avx2_fma();
  return supported;
#else
  return false;
#endif
}

// The form is a request: Avx2Fma on a processor lacking either feature falls back to SSE2 instead
// of stopping on an illegal instruction.
void project_rows_in(KernelForm form, const float* x, std::size_t rows, std::size_t inputs, const float* w,
                     std::size_t outputs, float* y) {
#if defined(__x86_64__)
  if (form == KernelForm::Avx2Fma && uses_avx2_fma()) {
    project_avx2(x, rows, inputs, w, outputs, y);
    // Must follow the last AVX2 work; any new path that calls project_avx2 needs this call too.
    clear_upper();
  } else {
    project_sse2(x, rows, inputs, w, outputs, y);
  }
#else
  (void)form;
  // There is one form on other processors, so the requested one makes no difference.
  project_plain(x, rows, inputs, w, outputs, y);
#endif
}

// Chooses the form by processor alone, not by matrix size, so results stay consistent from call to
// call on one machine.
void project_rows(const float* x, std::size_t rows, std::size_t inputs, const float* w, std::size_t outputs,
                  float* y) {
  project_rows_in(uses_avx2_fma() ? KernelForm::Avx2Fma : KernelForm::Baseline, x, rows, inputs, w, outputs, y);
}

}  // namespace lumolib::embedding::kernels
