// exact_buffer.h — a copy of a test input in a heap block of exactly its
// size, so AddressSanitizer stops a parser that reads one byte too far.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view text)
      : size_(text.size()), bytes_(std::make_unique<char[]>(text.size())) {
    if (size_ != 0) std::memcpy(bytes_.get(), text.data(), size_);
  }
  std::string_view view() const { return {bytes_.get(), size_}; }
  const char* data() const { return bytes_.get(); }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};
