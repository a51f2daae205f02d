// first_bytes.cpp — what a connection to a TLS port opens with.
#include "httpapi/io/first_bytes.h"

namespace httpapi {

FirstBytes ClassifyFirstBytes(const unsigned char* data, std::size_t size) noexcept {
  if (size == 0) return FirstBytes::NeedMore;
  if (data[0] == 0x16) {
    if (size < 2) return FirstBytes::NeedMore;
    return data[1] == 0x03 ? FirstBytes::Tls : FirstBytes::Other;
  }
  return data[0] >= 'A' && data[0] <= 'Z' ? FirstBytes::PlainHttp : FirstBytes::Other;
}

}  // namespace httpapi
