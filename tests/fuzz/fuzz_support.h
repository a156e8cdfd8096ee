// Helpers shared by the fuzz harnesses: a check that ends the run with a
// message (libFuzzer records the input as a crash), a copy of the input in a
// heap block of exactly its size, and a small deterministic random stream
// seeded from the input, so that the split points a harness picks are the
// same each time the same input is run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace notesd::fuzz {

// Ends the run when `ok` is false. abort() is what libFuzzer (and the replay
// driver) reports as a finding.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// A copy in a block of exactly its size: a read one byte past the end shows
// under AddressSanitizer.
class Exact {
 public:
  explicit Exact(std::string_view text) : bytes_(text.begin(), text.end()) {}
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

 private:
  std::vector<char> bytes_;
};

// SplitMix64 over a seed taken from the input bytes.
class Random {
 public:
  explicit Random(std::string_view seed_bytes) {
    for (unsigned char c : seed_bytes) state_ = state_ * 1099511628211ULL + c;
  }
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n); 0 when n is 0.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }

 private:
  std::uint64_t state_ = 14695981039346656037ULL;
};

// Takes bytes off the front of the input as the harness asks for them; past
// the end every read gives 0.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  std::string_view take(std::size_t n) {
    std::string_view out = data_.substr(0, n);
    data_.remove_prefix(out.size());
    return out;
  }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

}  // namespace notesd::fuzz
