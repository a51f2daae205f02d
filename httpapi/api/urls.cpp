// urls.cpp — registering and removing URL prefixes.
#include "httpapi/api/boundary.h"
#include "kernel/text.h"

using namespace httpapi;

ServerStatus HttpAddUrl(HANDLE requestQueue, PCWSTR fullyQualifiedUrl, PVOID reserved) noexcept {
  return AtQueue(requestQueue, fullyQualifiedUrl != nullptr && reserved == nullptr, [&](Queue& q) {
    std::u16string text(fullyQualifiedUrl, kernel::WideLength(fullyQualifiedUrl));
    UrlPrefix prefix;
    ServerStatus status = ParseUrlPrefix(text, prefix);
    if (status != NO_ERROR) return status;
    return AddRegistration(q, std::move(text), prefix);
  });
}

ServerStatus HttpRemoveUrl(HANDLE requestQueue, PCWSTR fullyQualifiedUrl) noexcept {
  return AtQueue(requestQueue, fullyQualifiedUrl != nullptr, [&](Queue& q) {
    return RemoveRegistration(q, std::u16string_view(fullyQualifiedUrl, kernel::WideLength(fullyQualifiedUrl)));
  });
}
