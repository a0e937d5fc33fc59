// korvex._testing_search: the baseline of the search benchmark. OnePass holds a copy of a float64
// matrix in the store's own buffer type and sums every component once, cut and spread over the
// search's worker pool exactly as a search of that buffer would be, so the benchmark can set a
// search against the least work that reads the same bytes on the same threads. Test and
// benchmark infrastructure only; nothing in the library uses it.
#include "infrastructure/vector_stores/search.hpp"
#include "infrastructure/vector_stores/vector_buffer.hpp"
#include "infrastructure/vector_stores/worker_pool.hpp"
#include "runtime/module.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#define KX_SUM_MULTIVERSION __attribute__((target_clones("avx2", "default")))
#else
#define KX_SUM_MULTIVERSION
#endif

namespace {

namespace nb = nanobind;
using namespace nanobind::literals;
using kx::vector_stores::VectorBuffer;

typedef double v4d __attribute__((vector_size(32)));

/// Sum of p[0..n), four vectors of partial sums wide (the search's kernel reads as wide).
KX_SUM_MULTIVERSION double sum_values(const double* p, size_t n) {
    v4d s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v4d a, b, c, d;
        __builtin_memcpy(&a, p + i, sizeof a);
        __builtin_memcpy(&b, p + i + 4, sizeof b);
        __builtin_memcpy(&c, p + i + 8, sizeof c);
        __builtin_memcpy(&d, p + i + 12, sizeof d);
        s0 += a;
        s1 += b;
        s2 += c;
        s3 += d;
    }
    double tail = 0.0;
    for (; i < n; ++i)
        tail += p[i];
    v4d s = (s0 + s1) + (s2 + s3);
    return ((s[0] + s[1]) + (s[2] + s[3])) + tail;
}

/// Blocks of equal component ranges; slot s of block b holds its partial sum.
struct SumJob final : kx::vector_stores::BlockJob {
    SumJob(std::shared_ptr<const VectorBuffer> buf, size_t blocks)
        : BlockJob(blocks),
          buf(std::move(buf)), parts{std::vector<double>(blocks), std::vector<double>(blocks)} {}
    void run(size_t b, int slot, size_t) override {
        const size_t total = buf->value_count();
        const size_t lo = total / blocks() * b,
                     hi = b + 1 == blocks() ? total : lo + total / blocks();
        parts[slot][b] = sum_values(buf->values() + lo, hi - lo);
    }
    const std::shared_ptr<const VectorBuffer> buf;
    std::vector<double> parts[2];
};

struct OnePass {
    std::shared_ptr<VectorBuffer> buf = std::make_shared<VectorBuffer>();

    explicit OnePass(nb::handle matrix) {
        Py_buffer view;
        if (PyObject_GetBuffer(matrix.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
            throw nb::python_error();
        struct Release {
            Py_buffer& v;
            ~Release() { PyBuffer_Release(&v); }
        } release{view};
        if (view.ndim != 2 || view.itemsize != 8 || !view.format || view.format[0] != 'd' ||
            view.format[1])
            throw std::invalid_argument("expected a C-contiguous 2-D float64 matrix");
        const size_t rows = size_t(view.shape[0]), cols = size_t(view.shape[1]);
        const double* p = static_cast<const double*>(view.buf);
        for (size_t r = 0; r < rows; ++r)
            buf->append(p + r * cols, cols);
    }

    /// Sum of every component, on the threads a search of this buffer would use (at most
    /// `max_threads`, 0: every processor).
    double sum(unsigned max_threads) const {
        nb::gil_scoped_release unlocked;
        const size_t total = buf->value_count(), n = buf->size();
        const auto plan = kx::vector_stores::plan_blocks(total + n, n, max_threads, 0);
        if (plan.threads == 1) return sum_values(buf->values(), total);
        const size_t blocks =
            std::max<size_t>(1, (total + n + plan.block_work - 1) / plan.block_work);
        auto job = std::make_shared<SumJob>(buf, blocks);
        kx::vector_stores::run_blocks(job, plan.threads - 1);
        double s = 0.0;
        for (size_t b = 0; b < blocks; ++b)
            s += job->parts[job->slot(b)][b];
        return s;
    }
};

} // namespace

KX_MODULE(korvex__testing_search) {
    nb::class_<OnePass>(m, "OnePass")
        .def(nb::init<nb::handle>(), "matrix"_a)
        .def("sum", &OnePass::sum, "max_threads"_a = 0u);
    m.def("pool_helpers", &kx::vector_stores::pool_helpers);
}
