#pragma once
// Hand-written kernels of the transformer encoders, for the shapes where a
// general matrix library spends more on setup than on arithmetic. The AVX2
// and FMA form is chosen at run time on processors that have both; every
// other x86-64 processor runs the baseline form.
#include <cstddef>

namespace lumolib::embedding::kernels {

// y = x · wᵀ: x holds `rows` rows of `inputs` values, w holds `outputs` rows
// of `inputs` values, y receives `rows` rows of `outputs` values (all
// row-major). Each weight row is read once for all the rows of x, which
// suits a few rows against a large weight matrix.
void project_rows(const float* x, std::size_t rows, std::size_t inputs, const float* w, std::size_t outputs,
                  float* y);

// Whether project_rows runs its AVX2 and FMA form on this processor.
bool uses_avx2_fma();

enum class KernelForm : unsigned char { Baseline, Avx2Fma };
// project_rows in the given form; Avx2Fma only where uses_avx2_fma().
void project_rows_in(KernelForm form, const float* x, std::size_t rows, std::size_t inputs, const float* w,
                     std::size_t outputs, float* y);

}  // namespace lumolib::embedding::kernels
