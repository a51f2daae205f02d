// fuzz_cook.cpp — from a request target and a Host value to the URL the
// program sees and prints: CookRequestTarget (host check, percent-decoding,
// dot segments), BuildFullUrl, and the UTF-8 / UTF-16 conversions under it.
//
// Input: the Host value, a line feed, then the request target; without a
// line feed, the whole input is the target and the host is "h".
// Invariants: a cooked path starts with '/', holds no control character
// (C0, DEL, C1) and no "." or ".." segment (not even at its end), the full
// URL is valid UTF-16 the console can print, and cooking the cooked path
// again gives it back; a target refused for a bidirectional or line
// separator character holds one. The UTF-8 check agrees with the strict
// conversion, and the conversions round-trip.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "httpapi/codec/internal.h"
#include "httpapi/codec/url.h"
#include "kernel/internal.h"  // WideToUtf8Strict, the file-name conversion
#include "kernel/text.h"

using namespace httpapi;
using fuzz::Check;
using fuzz::IsValidWide;

namespace {

void CheckText(std::string_view bytes) {
  // UTF-8 -> UTF-16: strict succeeds exactly on valid UTF-8, lenient always
  // gives valid UTF-16, and the same as strict where strict succeeds.
  std::u16string strict, lenient;
  bool valid = kernel::Utf8ToWide(bytes, strict);
  Check(valid == kernel::IsValidUtf8(bytes));
  Check(kernel::Utf8ToWideLenient(bytes, lenient) && IsValidWide(lenient));
  if (valid) {
    Check(lenient == strict);
    std::string back;
    Check(kernel::WideToUtf8Strict(strict, back) && back == bytes);
  }
  std::string utf8;
  Check(kernel::WideToUtf8(lenient, utf8) && kernel::IsValidUtf8(utf8));

  // The bytes as UTF-16LE units -> UTF-8: strict succeeds exactly when no
  // surrogate is unpaired; lenient always gives valid UTF-8.
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  std::string narrow;
  bool paired = kernel::WideToUtf8Strict(wide, narrow);
  Check(paired == IsValidWide(wide));
  Check(kernel::WideToUtf8(wide, narrow) && kernel::IsValidUtf8(narrow));
  if (paired) {
    std::u16string again;
    Check(kernel::Utf8ToWide(narrow, again) && again == wide);
  }
}

// A target refused for a bidirectional or line separator character has one
// in its decoded path: decoded here byte by byte, leniently.
void CheckHoldsBidi(std::string_view target) {
  std::string_view authority, rest = target;
  SplitAbsoluteForm(target, authority, rest);
  rest = rest.substr(0, rest.find('?'));
  std::string decoded;
  // Every escape is well-formed here: that check comes first.
  auto hex = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      decoded.push_back(static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
      i += 2;
    } else {
      decoded.push_back(rest[i]);
    }
  }
  std::u16string wide;
  Check(kernel::Utf8ToWideLenient(decoded, wide));
  bool found = false;
  for (char16_t c : wide) found = found || fuzz::IsBidiOrSeparator(c);
  Check(found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  std::string_view host = "h", target = data;
  std::size_t lf = data.find('\n');
  if (lf != std::string_view::npos) {
    host = data.substr(0, lf);
    target = data.substr(lf + 1);
  }
  CheckText(data);

  CookedTarget cooked;
  const RequestError error = CookRequestTarget(target, host, cooked);
  Check(error == RequestError::None || HttpStatusOf(error) == 400);
  if (error == RequestError::BidiCharacter) CheckHoldsBidi(target);
  if (error != RequestError::None) return 0;
  fuzz::CheckCooked(cooked);
  std::u16string path;
  Check(kernel::Utf8ToWide(cooked.path, path) && fuzz::IsPrintableWide(path));
  Check(cooked.path.size() < 2 || cooked.path.substr(cooked.path.size() - 2) != "/.");
  Check(cooked.path.size() < 3 || cooked.path.substr(cooked.path.size() - 3) != "/..");
  // The query is passed on as sent, the host as the authority or Host said.
  std::string_view authority, rest;
  bool absolute = SplitAbsoluteForm(target, authority, rest);
  std::size_t question = target.find('?');
  Check(cooked.hasQuery == (question != std::string_view::npos));
  if (cooked.hasQuery) Check(cooked.query == target.substr(question + 1));
  Check(detail::IsValidHostValue(absolute ? authority : host));
  // Decoding can only shrink the path.
  Check(cooked.path.size() <= target.size() + 1);
  return 0;
}
