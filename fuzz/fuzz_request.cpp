// fuzz_request.cpp — one entry point through everything a client's bytes
// reach before the program sees a request: the head, its semantics, the
// cooked URL and, after the head, a chunked body fed in small pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpapi/limits.h"
#include "httpapi/parse.h"
#include "httpapi/url.h"

using namespace httpapi;

static void Check(bool ok) {
  if (!ok) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  RequestHead head;
  int status = 0;
  if (ParseRequestHead(data, head, &status) != ParseResult::Complete) return 0;
  Check(head.headLength <= data.size() && head.headLength <= kMaxRequestHeadBytes);
  RequestSemantics semantics;
  if (AnalyzeRequestHead(head, semantics) == 0) {
    CookedTarget cooked;
    std::u16string url;
    if (CookRequestTarget(head.target, semantics.host, cooked) == 0) {
      Check(BuildFullUrl(cooked, 8080, url) && !cooked.path.empty() && cooked.path[0] == '/');
    }
  }
  // Whatever the framing said, run the rest through the chunked decoder in
  // pieces of 1 to 7 bytes with a 3-byte output, to shake out split bugs.
  ChunkedDecoder decoder;
  std::size_t pos = head.headLength, piece = 1;
  char out[3];
  while (pos < size) {
    std::size_t length = size - pos < piece ? size - pos : piece, used = 0, made = 0;
    ChunkedDecoder::Result result = decoder.Decode(data.data() + pos, length, out, sizeof out, &used, &made);
    Check(used <= length && made <= sizeof out);
    if (result != ChunkedDecoder::Result::More || (used == 0 && made == 0)) break;
    pos += used;
    piece = piece % 7 + 1;
  }
  return 0;
}
