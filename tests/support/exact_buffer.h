// ExactBuffer: a copy of a text in a heap block of exactly its size, so that
// a parser reading one byte past the end shows under AddressSanitizer.
#pragma once

#include <string_view>
#include <vector>

namespace notesd::testing {

class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view text) : bytes_(text.begin(), text.end()) {}
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

 private:
  std::vector<char> bytes_;
};

}  // namespace notesd::testing
