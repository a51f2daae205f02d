// fuzz_head.cpp — the request head as a client sends it: ParseRequestHead
// and AnalyzeRequestHead, then the cooked URL of every head they accept.
//
// The parser is re-run on everything buffered each time bytes arrive, so
// the bytes may stop anywhere. Invariant: every prefix of the input either
// still waits (Incomplete) or gives exactly the outcome of the whole input
// (same method, target, version, fields, framing, head length, or the same
// error), and once a prefix has decided, every longer one decides the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "httpapi/limits.h"
#include "httpapi/codec/head.h"
#include "httpapi/codec/url.h"

using namespace httpapi;
using fuzz::Check;

namespace {

// Inputs up to this size are split at every point; longer ones at a few.
constexpr std::size_t kEveryPointBytes = 600;

struct Outcome {
  ParseResult result = ParseResult::Incomplete;
  int status = 0;  // the parser's answer when Invalid
  std::string method, target;
  USHORT minorVersion = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t headLength = 0;
  int analysis = 0;  // AnalyzeRequestHead's answer
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;
  bool keepAlive = false, expectContinue = false;
  std::string host;
  bool operator==(const Outcome&) const = default;
};

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

Outcome Parse(std::string_view data) {
  Outcome o;
  RequestHead head;
  o.result = ParseRequestHead(data, head, &o.status);
  if (o.result == ParseResult::Incomplete) {
    Check(o.status == 0 && data.size() < kMaxRequestHeadBytes);
    return o;
  }
  if (o.result == ParseResult::Invalid) {
    Check(o.status == 400 || o.status == 414 || o.status == 431 || o.status == 505);
    return o;
  }
  Check(o.status == 0);
  Check(head.headLength >= 4 && head.headLength <= data.size() &&
        head.headLength <= kMaxRequestHeadBytes);
  Check(data.substr(head.headLength - 4, 4) == "\r\n\r\n");
  Check(head.minorVersion <= 1);
  Check(!head.method.empty() && Inside(head.method, data) && !head.target.empty() &&
        Inside(head.target, data));
  for (char c : head.target) Check(c > 0x20 && c < 0x7f);
  o.method = head.method;
  o.target = head.target;
  o.minorVersion = head.minorVersion;
  o.headLength = head.headLength;
  for (const HeaderField& field : head.fields) {
    Check(!field.name.empty() && Inside(field.name, data) && Inside(field.value, data));
    Check(field.name.find_first_of(" \t:\r\n") == std::string_view::npos);
    Check(field.value.find_first_of("\r\n") == std::string_view::npos);
    Check(field.value.empty() || (field.value.front() != ' ' && field.value.front() != '\t' &&
                                  field.value.back() != ' ' && field.value.back() != '\t'));
    o.fields.emplace_back(field.name, field.value);
  }
  RequestSemantics semantics;
  o.analysis = AnalyzeRequestHead(head, semantics);
  if (o.analysis != 0) {
    Check(o.analysis == 400 || o.analysis == 417 || o.analysis == 501);
    return o;
  }
  o.framing = semantics.framing;
  o.contentLength = semantics.contentLength;
  o.keepAlive = semantics.keepAlive;
  o.expectContinue = semantics.expectContinue;
  o.host = semantics.host;
  Check((o.framing == BodyFraming::Length) == (o.contentLength != 0));
  Check(o.contentLength <= static_cast<std::uint64_t>(INT64_MAX));
  Check(o.framing != BodyFraming::Chunked || o.minorVersion == 1);
  Check(!o.expectContinue || o.minorVersion == 1);
  // No host on HTTP/1.1 only from an absolute-form target with an empty
  // authority, which cooking refuses below.
  std::string_view authority, rest;
  const bool absolute = SplitAbsoluteForm(o.target, authority, rest);
  Check(!o.host.empty() || o.minorVersion == 0 || (absolute && authority.empty()));

  // What the engine does next: HTTP/1.0 without Host takes the local address.
  CookedTarget cooked;
  std::string_view host = o.host.empty() ? std::string_view("127.0.0.1") : std::string_view(o.host);
  int cooking = CookRequestTarget(o.target, host, cooked);
  Check(cooking == 0 || cooking == 400);
  Check(cooking == 400 || !absolute || !authority.empty());
  if (cooking == 0) fuzz::CheckCooked(cooked);
  return o;
}

// A prefix's outcome against the whole input's.
void CheckPrefix(const Outcome& prefix, const Outcome& whole, std::size_t length) {
  if (prefix.result == ParseResult::Incomplete) {
    // A complete head is complete as soon as its blank line is in.
    Check(whole.result != ParseResult::Complete || length < whole.headLength);
    return;
  }
  Check(prefix == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const Outcome whole = Parse(data);
  if (size <= kEveryPointBytes) {
    bool decided = false;
    for (std::size_t length = 0; length < size; ++length) {
      Outcome prefix = Parse(data.substr(0, length));
      CheckPrefix(prefix, whole, length);
      if (decided) Check(prefix.result != ParseResult::Incomplete);
      decided = prefix.result != ParseResult::Incomplete;
    }
    return 0;
  }
  // Long input: the points around the end of the head, and a few the
  // fuzzer picks with the input's last bytes.
  std::vector<std::size_t> points;
  if (whole.result == ParseResult::Complete) {
    points.push_back(whole.headLength - 1);
    points.push_back(whole.headLength);
  }
  for (std::size_t i = 0; i + 2 <= 16 && i + 2 <= size; i += 2) {
    std::size_t pick = static_cast<std::size_t>(bytes[size - 1 - i]) << 8 | bytes[size - 2 - i];
    points.push_back(pick * 0x9E37u % size);
  }
  for (std::size_t length : points) {
    if (length < size) CheckPrefix(Parse(data.substr(0, length)), whole, length);
  }
  return 0;
}
