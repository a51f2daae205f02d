// print_and_exit.cpp — prints COUNT numbered lines of SIZE bytes and then
// "last line", and returns from main as the server does: whatever the
// console still keeps meets the exit.
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "tests/console/test_lines.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::size_t count = std::strtoul(argv[1], nullptr, 10);
  const std::size_t size = std::strtoul(argv[2], nullptr, 10);
  for (std::size_t i = 0; i < count; ++i) {
    const std::u16string line = Wide(TestLine(i, size));
    ConsolePrint(u"%ws", line.c_str());
  }
  ConsolePrint(u"last line\n");
  return 0;
}
