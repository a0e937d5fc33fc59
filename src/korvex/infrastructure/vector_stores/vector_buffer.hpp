// The in-memory store's vectors as native data: every component of every stored vector, in
// storage order, in one contiguous buffer of doubles, with each vector's start offset and its
// norm (computed once, when the vector is appended) beside it. Vectors may differ in length.
// The buffer grows by remapping pages, so growing never holds two copies of the data and
// reserved but unused capacity costs no resident memory.
// Plain C++, no Python. Not synchronised: the owner mutates a buffer only while nobody else
// reads it (the store copies the buffer on write when a search still holds it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx::vector_stores {

class VectorBuffer {
  public:
    VectorBuffer();
    ~VectorBuffer();
    VectorBuffer(const VectorBuffer& other);
    VectorBuffer& operator=(const VectorBuffer&) = delete;

    /// Number of stored vectors.
    size_t size() const { return norms_.size(); }
    /// Components of vector i (valid until the next mutation).
    const double* data(size_t i) const { return values_ + starts_[i]; }
    size_t length(size_t i) const { return starts_[i + 1] - starts_[i]; }
    /// Offset of vector i's first component among all components.
    size_t start(size_t i) const { return starts_[i]; }
    /// Euclidean norm of vector i, computed once by append.
    double norm(size_t i) const { return norms_[i]; }
    /// All components, vector after vector.
    const double* values() const { return values_; }
    size_t value_count() const { return starts_.back(); }
    /// When every stored vector has the same length: that length (the buffer is then a
    /// row-major matrix). SIZE_MAX when lengths differ; 0 for an empty buffer.
    size_t common_length() const { return common_length_; }

    /// Room for `count` more components; returns where they go. Call commit() after writing
    /// them, or nothing when the vector is abandoned.
    double* begin_vector(size_t count);
    /// Seals the vector whose components were written after begin_vector(count).
    void commit(size_t count);
    /// Appends a copy of v[0..n).
    void append(const double* v, size_t n);
    /// Drops every vector from index `n` on (undoes appends).
    void truncate(size_t n);
    /// Keeps the vectors whose flag is non-zero, in order; `keep` has size() entries.
    void retain(const std::vector<uint8_t>& keep);

    /// Bytes held for components (reserved capacity included) and for the side tables.
    size_t reserved_bytes() const;

  private:
    void reserve_values(size_t total);
    void recompute_common_length();

    double* values_ = nullptr;      ///< capacity_ doubles; [0, starts_.back()) are in use
    size_t capacity_ = 0;           ///< doubles reserved at values_
    std::vector<size_t> starts_{0}; ///< size()+1 offsets; vector i is [starts_[i], starts_[i+1])
    std::vector<double> norms_;     ///< norm of each vector, parallel to starts_
    size_t common_length_ = 0;      ///< see common_length()
};

} // namespace kx::vector_stores
