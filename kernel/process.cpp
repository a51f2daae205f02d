// process.cpp — what the entry point needs before the server starts.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kernel/text.h"

void ReserveStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free descriptor, which is this one; anything
    // else means we lost a race and must not keep a stray descriptor.
    int opened = -1;
    do {
      opened = ::open("/dev/null", O_RDWR);
    } while (opened < 0 && errno == EINTR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

ServerStatus ConvertArgumentsToWide(int argc, char** argv, PWSTR** wideArgv) noexcept {
  if (wideArgv == nullptr || argc < 0 || (argc > 0 && argv == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  *wideArgv = nullptr;
  const auto count = static_cast<std::size_t>(argc);
  std::u16string wide;
  // First pass: the room the texts need, terminators included.
  std::size_t units = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char* arg = argv[i] != nullptr ? argv[i] : "";
    if (!kernel::Utf8ToWideLenient(arg, wide)) return ERROR_NOT_ENOUGH_MEMORY;
    units += wide.size() + 1;
  }
  const std::size_t pointerBytes = (count + 1) * sizeof(PWSTR);
  auto* block = static_cast<PWSTR*>(
      HeapAlloc(GetProcessHeap(), 0, pointerBytes + units * sizeof(WCHAR)));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // Second pass: the texts go right after the pointers.
  auto* text = reinterpret_cast<PWSTR>(reinterpret_cast<char*>(block) + pointerBytes);
  for (std::size_t i = 0; i < count; ++i) {
    const char* arg = argv[i] != nullptr ? argv[i] : "";
    if (!kernel::Utf8ToWideLenient(arg, wide)) {
      HeapFree(GetProcessHeap(), 0, block);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    block[i] = text;
    std::memcpy(text, wide.data(), wide.size() * sizeof(WCHAR));
    text[wide.size()] = 0;
    text += wide.size() + 1;
  }
  block[count] = nullptr;
  *wideArgv = block;
  return NO_ERROR;
}
