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
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "httpapi/limits.h"
#include "httpapi/codec/http1.h"

using namespace httpapi;
using fuzz::Check;

namespace {

using E = RequestError;

// Inputs up to this size are split at every point; longer ones at a few.
constexpr std::size_t kEveryPointBytes = 600;

struct Outcome {
  E error = E::Incomplete;  // ParseRequestHead's answer
  std::string method, target;
  USHORT minorVersion = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t headLength = 0;
  E analysis = E::None;  // AnalyzeRequestHead's answer
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;
  bool keepAlive = false, expectContinue = false;
  std::string host;
  bool operator==(const Outcome&) const = default;
};

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool OneOf(E error, std::initializer_list<E> errors) {
  for (E e : errors)
    if (e == error) return true;
  return false;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The Transfer-Encoding fields as one list, each element lower-case and
// without blanks around it, read here without the codec's helpers.
using Fields = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> TransferCodings(const Fields& fields) {
  std::vector<std::string> codings;
  for (const auto& [name, value] : fields) {
    if (Lower(name) != "transfer-encoding") continue;
    std::size_t begin = 0;
    for (;;) {
      const std::size_t comma = value.find(',', begin);
      const std::string element =
          value.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
      const std::size_t first = element.find_first_not_of(" \t");
      const std::size_t last = element.find_last_not_of(" \t");
      codings.push_back(first == std::string::npos ? ""
                                                   : Lower(element.substr(first, last - first + 1)));
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
  }
  return codings;
}

Outcome Parse(std::string_view data) {
  Outcome o;
  RequestHead head;
  o.error = ParseRequestHead(data, head);
  if (o.error == E::Incomplete) {
    Check(data.size() < kMaxRequestHeadBytes && head.fields.empty());
    return o;
  }
  if (o.error != E::None) {
    Check(OneOf(o.error, {E::BareLf, E::BadRequestLine, E::BadMethod, E::BadTarget, E::BadVersion,
                          E::VersionNotSupported, E::FieldWithoutColon, E::BadFieldName,
                          E::SpaceBeforeColon, E::ObsFold, E::BadFieldValue}) ||
          (OneOf(o.error, {E::MethodTooLong, E::RequestLineTooLong, E::HeadTooLong}) &&
           data.size() >= kMaxRequestHeadBytes));
    Check(head.fields.empty());
    return o;
  }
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
  const std::vector<std::string> codings = TransferCodings(o.fields);
  // 501 only for a list that frames the body: it ends in a plain chunked.
  if (o.analysis == E::UnsupportedTransferCoding) {
    Check(codings.size() > 1 && codings.back() == "chunked");
  }
  if (o.analysis != E::None) {
    Check(OneOf(o.analysis, {E::MissingHost, E::EmptyHost, E::DuplicateHost, E::BadHost,
                             E::BadContentLength, E::ConflictingContentLength,
                             E::LengthWithTransferEncoding, E::TransferEncodingOnHttp10,
                             E::EmptyTransferCoding, E::ChunkedWithParameters, E::ChunkedTwice,
                             E::ChunkedNotLast, E::UnsupportedTransferCoding,
                             E::UnsupportedExpectation}));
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
  // Chunked framing exactly when Transfer-Encoding is there, and then its
  // list is "chunked" alone.
  Check((o.framing == BodyFraming::Chunked) == !codings.empty());
  if (!codings.empty()) Check(codings.size() == 1 && codings[0] == "chunked");
  // No host on HTTP/1.1 only from an absolute-form target with an empty
  // authority, which cooking refuses below.
  std::string_view authority, rest;
  const bool absolute = SplitAbsoluteForm(o.target, authority, rest);
  Check(!o.host.empty() || o.minorVersion == 0 || (absolute && authority.empty()));

  // What the engine does next: HTTP/1.0 without Host takes the local address.
  CookedTarget cooked;
  std::string_view host = o.host.empty() ? std::string_view("127.0.0.1") : std::string_view(o.host);
  E cooking = CookRequestTarget(o.target, host, cooked);
  Check(OneOf(cooking, {E::None, E::UnroutableTarget, E::BadTarget, E::EmptyHost, E::BadHost,
                        E::BadPercentEscape, E::BadUtf8, E::ControlCharacter, E::BidiCharacter}));
  Check(cooking != E::None || !absolute || !authority.empty());
  if (cooking == E::None) fuzz::CheckCooked(cooked);
  return o;
}

// A prefix's outcome against the whole input's.
void CheckPrefix(const Outcome& prefix, const Outcome& whole, std::size_t length) {
  if (prefix.error == E::Incomplete) {
    // A complete head is complete as soon as its blank line is in.
    Check(whole.error != E::None || length < whole.headLength);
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
      if (decided) Check(prefix.error != E::Incomplete);
      decided = prefix.error != E::Incomplete;
    }
    return 0;
  }
  // Long input: the points around the end of the head, and a few the
  // fuzzer picks with the input's last bytes.
  std::vector<std::size_t> points;
  if (whole.error == E::None) {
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
