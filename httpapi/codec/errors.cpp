// errors.cpp — the tables behind errors.h, all generated from lists.
#include "httpapi/codec/errors.h"

#include <cstddef>
#include <iterator>

namespace httpapi {
namespace {

// X(code, phrase): every status the engine or a caller is likely to send.
#define HTTPAPI_REASON_PHRASES(X)                                                 \
  X(100, "Continue") X(101, "Switching Protocols")                                \
  X(200, "OK") X(201, "Created") X(202, "Accepted")                               \
  X(203, "Non-Authoritative Information") X(204, "No Content")                    \
  X(205, "Reset Content") X(206, "Partial Content")                               \
  X(300, "Multiple Choices") X(301, "Moved Permanently") X(302, "Found")          \
  X(303, "See Other") X(304, "Not Modified") X(307, "Temporary Redirect")         \
  X(308, "Permanent Redirect")                                                    \
  X(400, "Bad Request") X(401, "Unauthorized") X(403, "Forbidden")                \
  X(404, "Not Found") X(405, "Method Not Allowed") X(406, "Not Acceptable")       \
  X(408, "Request Timeout") X(409, "Conflict") X(410, "Gone")                     \
  X(411, "Length Required") X(412, "Precondition Failed")                         \
  X(413, "Content Too Large") X(414, "URI Too Long")                              \
  X(415, "Unsupported Media Type") X(416, "Range Not Satisfiable")                \
  X(417, "Expectation Failed") X(421, "Misdirected Request")                      \
  X(426, "Upgrade Required") X(431, "Request Header Fields Too Large")            \
  X(500, "Internal Server Error") X(501, "Not Implemented") X(502, "Bad Gateway") \
  X(503, "Service Unavailable") X(504, "Gateway Timeout")                         \
  X(505, "HTTP Version Not Supported") X(507, "Insufficient Storage")

// One row per request error. The views point at string literals from the list, so they stay valid
// for the life of the program and can be handed out without a copy.
struct ErrorEntry {
  int status;
  std::string_view name;
  std::string_view description;
};

// Rows come from the same list as the enum, in the same order, so an enumerator's numeric value is
// its row index: None is row 0, Incomplete row 1, OutOfMemory row 2. Find and RefusalText depend
// on this.
constexpr ErrorEntry kErrors[] = {
#define HTTPAPI_ERROR_ENTRY(name, status, description) {status, #name, description},
    HTTPAPI_REQUEST_ERRORS(HTTPAPI_ERROR_ENTRY)
#undef HTTPAPI_ERROR_ENTRY
};
static_assert(std::size(kErrors) == std::size(kAllRequestErrors));

// The list expands into switch cases, so a status listed twice fails to compile. An unlisted code
// gives an empty view, which EveryRefusalHasAPhrase uses as its test.
constexpr std::string_view PhraseOf(int statusCode) noexcept {
  switch (statusCode) {
#define HTTPAPI_REASON_CASE(code, phrase) \
  case code:                              \
    return phrase;
    HTTPAPI_REASON_PHRASES(HTTPAPI_REASON_CASE)
#undef HTTPAPI_REASON_CASE
    default:
      return {};
  }
}

// The refusal texts, "<status> <phrase>: <description>\r\n" each, one after
// another in one array made at compile time: an answer borrows its text.
constexpr std::string_view kTextSeparator = ": ";
constexpr std::string_view kTextEnd = "\r\n";

// Must count exactly the pieces MakeRefusalTexts writes; change both together. For OutOfMemory: 3
// digits, a space, 19 for "Service Unavailable", 2, 14 for "memory ran out" and 2 make 41 bytes.
constexpr std::size_t TextSize(const ErrorEntry& e) noexcept {
  if (e.status == 0) return 0;
  return 3 + 1 + PhraseOf(e.status).size() + kTextSeparator.size() + e.description.size() + kTextEnd.size();
}

constexpr std::size_t kTextBytes = [] {
  std::size_t n = 0;
  for (const ErrorEntry& e : kErrors) n += TextSize(e);
  return n;
}();

struct RefusalTexts {
  char bytes[kTextBytes];
  // The extra slot lets a text's length be at[i + 1] - at[i] for the last error too.
  std::size_t at[std::size(kErrors) + 1];  // where each error's text begins; the last: the end
};

constexpr RefusalTexts MakeRefusalTexts() noexcept {
  RefusalTexts t{};
  std::size_t pos = 0;
  auto put = [&](std::string_view piece) {
    // This runs at compile time, so a write past the end of bytes, from a TextSize that counts too
    // little, stops the build.
    for (char ch : piece) t.bytes[pos++] = ch;
  };
  for (std::size_t i = 0; i < std::size(kErrors); ++i) {
    // Set before the status check, so an error with status 0 starts where the next one does and
    // its text is empty. None, Incomplete and OutOfMemory all begin at 0, and the row after them
    // at 41.
    t.at[i] = pos;
    const ErrorEntry& e = kErrors[i];
    if (e.status == 0) continue;
    // Splits the status into digits: 431 gives 4, then 43 % 10 = 3, then 1.
    const char code[] = {static_cast<char>('0' + e.status / 100), static_cast<char>('0' + e.status / 10 % 10),
                         static_cast<char>('0' + e.status % 10)};
    put(std::string_view(code, sizeof code));
    put(" ");
    put(PhraseOf(e.status));
    put(kTextSeparator);
    put(e.description);
    put(kTextEnd);
  }
  t.at[std::size(kErrors)] = pos;
  return t;
}

constexpr RefusalTexts kRefusalTexts = MakeRefusalTexts();

// Every refusal is answered with a three-digit status the table names.
constexpr bool EveryRefusalHasAPhrase() noexcept {
  for (const ErrorEntry& e : kErrors) {
    // The range keeps the status at the three digits that TextSize counts and MakeRefusalTexts
    // writes.
    if (e.status != 0 && (e.status < 100 || e.status > 599 || PhraseOf(e.status).empty())) return false;
  }
  return true;
}
static_assert(EveryRefusalHasAPhrase());

// Null for a value cast from outside the list, which each caller turns into 0 or an empty view.
const ErrorEntry* Find(RequestError error) noexcept {
  auto index = static_cast<std::size_t>(error);
  return index < std::size(kErrors) ? &kErrors[index] : nullptr;
}

}  // namespace

int HttpStatusOf(RequestError error) noexcept {
  const ErrorEntry* entry = Find(error);
  return entry != nullptr ? entry->status : 0;
}

std::string_view DescribeError(RequestError error) noexcept {
  const ErrorEntry* entry = Find(error);
  return entry != nullptr ? entry->description : std::string_view();
}

std::string_view ErrorName(RequestError error) noexcept {
  const ErrorEntry* entry = Find(error);
  return entry != nullptr ? entry->name : std::string_view();
}

std::string_view ReasonPhrase(int statusCode) noexcept { return PhraseOf(statusCode); }

// The view points into the static array, so it never expires, but no NUL follows it: the next text
// starts right there. Use its size.
std::string_view RefusalText(RequestError error) noexcept {
  const auto index = static_cast<std::size_t>(error);
  if (index >= std::size(kErrors)) return {};
  const std::size_t at = kRefusalTexts.at[index];
  return {kRefusalTexts.bytes + at, kRefusalTexts.at[index + 1] - at};
}

}  // namespace httpapi
