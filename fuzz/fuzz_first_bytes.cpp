// fuzz_first_bytes.cpp — the first bytes of a connection to a TLS port:
// ClassifyFirstBytes. Invariants: a verdict other than NeedMore stays the
// same whatever follows (the engine acts on it at once), NeedMore only ever
// comes for fewer than two bytes, and a handshake record's start is always
// taken for TLS.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "httpapi/io/first_bytes.h"

using namespace httpapi;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FirstBytes settled = FirstBytes::NeedMore;
  for (std::size_t n = 0; n <= size; ++n) {
    const FirstBytes kind = ClassifyFirstBytes(data, n);
    if (settled != FirstBytes::NeedMore) Check(kind == settled);
    if (kind == FirstBytes::NeedMore) Check(n < 2);
    if (n >= 2 && data[0] == 0x16 && data[1] == 0x03) Check(kind == FirstBytes::Tls);
    if (n >= 1 && data[0] >= 'A' && data[0] <= 'Z') Check(kind == FirstBytes::PlainHttp);
    settled = kind;
  }
  return 0;
}
