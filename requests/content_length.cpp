// content_length.cpp — the decimal text of a body's byte count.
#include <cstdio>

#include "requests/requests.h"

USHORT FormatContentLength(ULONGLONG total, PSTR text) {
  // The count is 64-bit so that a body of 4 GiB or more is announced with
  // its true length; twenty digits always fit, so the result is never cut.
  int length = snprintf(text, CONTENT_LENGTH_TEXT_SIZE, "%llu",
                        static_cast<unsigned long long>(total));
  return static_cast<USHORT>(length);
}
