// Replays every file of the given folders through a fuzz target's entry
// point, so the ordinary test run keeps the corpus and the old crashes
// covered. A broken invariant traps, which fails the test. Files whose name
// starts with '.' are not inputs (an empty folder keeps a ".keep" for git).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s folder...\n", argv[0]);
    return 2;
  }
  std::size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(argv[i], error)) {
      if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
      std::ifstream file(entry.path(), std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (!file.eof() && file.fail()) {
        std::fprintf(stderr, "%s: cannot read\n", entry.path().c_str());
        return 1;
      }
      // An exactly-sized copy, so a read past the end is caught under ASan.
      std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
      exact.shrink_to_fit();
      LLVMFuzzerTestOneInput(exact.data(), exact.size());
      ++count;
    }
    if (error) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.message().c_str());
      return 1;
    }
    std::printf("%s: %zu inputs replayed\n", argv[i], count);
    total += count;
  }
  if (total == 0) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  return 0;
}
