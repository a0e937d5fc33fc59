// SHA-256 of a byte string, the key of the embedding cache. Uses the CPU's SHA extensions where
// present (checked once) and a portable loop elsewhere; both give the same digest. No Python.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kx::cache {

using Digest = std::array<std::uint8_t, 32>;

/// SHA-256 of `data`.
Digest sha256(std::string_view data);

/// SHA-256 of `data` with the portable loop only (for checks of the accelerated one).
Digest sha256_portable(std::string_view data);

/// The digest as 64 lowercase hexadecimal characters, written to `out`.
void to_hex(const Digest& d, char out[64]);

} // namespace kx::cache
