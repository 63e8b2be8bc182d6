#pragma once
// Turns fuzzer bytes into choices, so that generated programs stay well-formed enough to reach
// deep into the engine while every byte still changes what is generated.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quivra::sandbox::fuzz {

class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // A value in [0, n); 0 once the bytes are used up, so generation always ends.
  uint32_t pick(uint32_t n) {
    if (n <= 1 || pos_ >= size_) return 0;
    uint32_t v = data_[pos_++];
    if (n > 256 && pos_ < size_) v = (v << 8) | data_[pos_++];
    return v % n;
  }
  bool chance(uint32_t oneIn) { return pick(oneIn) == 0 && pos_ < size_; }
  bool done() const { return pos_ >= size_; }
  // A few raw bytes of the input as text (may be invalid UTF-8 or broken syntax).
  std::string raw(size_t max) {
    size_t n = std::min<size_t>(pick(static_cast<uint32_t>(max) + 1), size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace quivra::sandbox::fuzz
