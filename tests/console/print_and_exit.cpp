// print_and_exit.cpp — prints COUNT numbered lines of SIZE bytes and then
// "last line", and returns from main as the server does: whatever the
// console still keeps meets the exit. With a third argument "turn", the
// lines are printed in a turn of output that is never ended.
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "kernel/kernel.h"
#include "tests/console/test_lines.h"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "turn")) return 2;
  const std::size_t count = std::strtoul(argv[1], nullptr, 10);
  const std::size_t size = std::strtoul(argv[2], nullptr, 10);
  if (argc == 4) {
    ConsolePrint(u"");  // the console is set up, and gathers from here on
    OpenOutputTurn();
    if (!OutputTurnOpen()) return 3;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::u16string line = Wide(TestLine(i, size));
    ConsolePrint(u"%ws", line.c_str());
  }
  ConsolePrint(u"last line\n");
  return 0;
}
