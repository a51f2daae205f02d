// text.h — UTF-8 (ASCII included) to UTF-16 and back for the C++ tests and
// fuzz targets, through the kernel's own conversions (kernel/text.h).
// Included as "tests/support/text.h" (the source root is on every target's
// include path). No gtest here: programs without it (the console's
// print_and_exit, the fuzz targets) use it too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kernel/text.h"

namespace testsupport {

// `utf8` as UTF-16, decoded strictly (kernel::Utf8ToWide). A test's own
// text that is not UTF-8 is a broken test: it stops the program, naming the
// text.
inline std::u16string Wide(std::string_view utf8) {
  std::u16string wide;
  if (!kernel::Utf8ToWide(utf8, wide)) {
    std::fprintf(stderr, "testsupport::Wide: not UTF-8: \"%.*s\"\n", static_cast<int>(utf8.size()), utf8.data());
    std::abort();
  }
  return wide;
}

// `wide` as UTF-8 (kernel::WideToUtf8: an unpaired surrogate becomes
// U+FFFD). Stops the program only when memory runs out.
inline std::string Narrow(std::u16string_view wide) {
  std::string utf8;
  if (!kernel::WideToUtf8(wide, utf8)) {
    std::fprintf(stderr, "testsupport::Narrow: out of memory\n");
    std::abort();
  }
  return utf8;
}

}  // namespace testsupport
