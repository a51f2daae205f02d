// fuzz_request.cpp — one entry point through everything a client's bytes
// reach before the program sees a request: the head, its semantics, the
// cooked URL and, after the head, a chunked body fed in small pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/limits.h"
#include "httpapi/parse.h"
#include "httpapi/url.h"
#include "kernel/text.h"

using namespace httpapi;

static void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// An input whose first line is a URL prefix: once registered, a prefix must
// take requests for its own host and path, at its own port only.
static void CheckPrefix(std::string_view data) {
  std::string_view line = data.substr(0, data.find_first_of("\r\n"));
  std::u16string text;
  if (line.size() > 512 || !kernel::Utf8ToWide(line, text)) return;
  UrlPrefix prefix;
  if (ParseUrlPrefix(text, prefix) != 0) return;
  Check(prefix.port != 0 && prefix.path.size() >= 1 && prefix.path.front() == '/' &&
        prefix.path.back() == '/');
  std::string host = prefix.host;
  if (prefix.kind == HostKind::IpLiteral && host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  if (host.empty()) host = "any.example";
  const std::vector<UrlPrefix> prefixes{prefix};
  Check(MatchPrefix(prefixes, host, prefix.port, prefix.path) == 0);
  Check(MatchPrefix(prefixes, host, prefix.port, prefix.path + "x/y") == 0);
  Check(MatchPrefix(prefixes, host, static_cast<USHORT>(prefix.port + 1), prefix.path) == -1);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  CheckPrefix(data);
  RequestHead head;
  int status = 0;
  if (ParseRequestHead(data, head, &status) != ParseResult::Complete) return 0;
  Check(head.headLength <= data.size() && head.headLength <= kMaxRequestHeadBytes);
  // The engine re-parses as bytes arrive: one byte short must still wait.
  RequestHead shorter;
  Check(ParseRequestHead(data.substr(0, head.headLength - 1), shorter, &status) ==
        ParseResult::Incomplete);
  RequestSemantics semantics;
  if (AnalyzeRequestHead(head, semantics) == 0) {
    CookedTarget cooked;
    std::u16string url;
    if (CookRequestTarget(head.target, semantics.host, cooked) == 0) {
      Check(BuildFullUrl(cooked, 8080, url) && !cooked.path.empty() && cooked.path[0] == '/');
      // The full URL is printed on the console: no control character and no
      // lone surrogate may ever be in it.
      for (std::size_t i = 0; i < url.size(); ++i) {
        char16_t c = url[i];
        Check(c >= 0x20 && (c < 0x7f || c > 0x9f));
        if (c >= 0xD800 && c <= 0xDBFF) {
          Check(i + 1 < url.size() && url[i + 1] >= 0xDC00 && url[i + 1] <= 0xDFFF);
          ++i;
        } else {
          Check(c < 0xDC00 || c > 0xDFFF);
        }
      }
      // Dot segments are gone, so no path can climb out of a prefix.
      std::string ends = cooked.path + "/";
      Check(ends.find("/../") == std::string::npos && ends.find("/./") == std::string::npos);
    }
  }
  // Whatever the framing said, run the rest through the chunked decoder at
  // once, then in pieces of 1 to 7 bytes with a 3-byte output: same bytes,
  // same outcome.
  std::string_view body = data.substr(head.headLength);
  std::string whole(body.size(), '\0'), pieces;
  std::size_t wholeUsed = 0, wholeMade = 0, pos = 0, piece = 1;
  ChunkedDecoder::Result wholeResult =
      ChunkedDecoder().Decode(body.data(), body.size(), whole.data(), whole.size(), &wholeUsed, &wholeMade);
  ChunkedDecoder decoder;
  ChunkedDecoder::Result result = ChunkedDecoder::Result::More;
  char out[3];
  while (pos < body.size() && result == ChunkedDecoder::Result::More) {
    std::size_t length = body.size() - pos < piece ? body.size() - pos : piece, used = 0, made = 0;
    result = decoder.Decode(body.data() + pos, length, out, sizeof out, &used, &made);
    Check(used <= length && made <= sizeof out);
    Check(used > 0 || made > 0 || result != ChunkedDecoder::Result::More);  // no stall
    pieces.append(out, made);
    pos += used;
    piece = piece % 7 + 1;
  }
  Check(result == wholeResult && pieces == whole.substr(0, wholeMade));
  Check(result == ChunkedDecoder::Result::Invalid || pos == wholeUsed);
  return 0;
}
