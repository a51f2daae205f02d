// test_lines.h — numbered console lines of a chosen size, for tests that
// check order and bytes after the output was blocked.
#pragma once

#include <cstddef>
#include <string>

#include "tests/support/text.h"

// "line <index> xxx...x\n", `size` bytes in all (longer only when the
// number itself does not fit).
inline std::string TestLine(std::size_t index, std::size_t size) {
  std::string line = "line " + std::to_string(index) + " ";
  if (line.size() + 1 < size) line.append(size - 1 - line.size(), 'x');
  return line + "\n";
}

// The console takes its lines as UTF-16.
using testsupport::Wide;
