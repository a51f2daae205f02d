// fixed_response.cpp — the constant answers: GET's greeting and the 501 for
// methods this server does not implement.
#include <cstring>

#include "console/console.h"
#include "requests/requests.h"

ServerStatus SendFixedResponse(HANDLE requestQueue, PHTTP_REQUEST request,
                               USHORT statusCode, PCSTR reason, PCSTR entityString) {
  HTTP_RESPONSE response;
  HTTP_DATA_CHUNK dataChunk;
  ULONG bytesSent = 0;
  ServerStatus status = NO_ERROR;

  // Every field the platform may read starts at zero, so no stale header
  // slot or chunk count can leak into the answer.
  memset(&response, 0, sizeof(response));
  memset(&dataChunk, 0, sizeof(dataChunk));
  response.StatusCode = statusCode;
  response.pReason = reason;
  response.ReasonLength = static_cast<USHORT>(strlen(reason));

  static const char contentType[] = "text/html";
  response.Headers.KnownHeaders[HttpHeaderContentType].pRawValue = contentType;
  response.Headers.KnownHeaders[HttpHeaderContentType].RawValueLength =
      static_cast<USHORT>(sizeof(contentType) - 1);

  if (entityString != nullptr) {
    // The texts are constants that outlive the call, so the chunk points at
    // them instead of copying.
    dataChunk.DataChunkType = HttpDataChunkFromMemory;
    dataChunk.FromMemory.pBuffer = const_cast<char*>(entityString);
    dataChunk.FromMemory.BufferLength = static_cast<ULONG>(strlen(entityString));
    response.EntityChunkCount = 1;
    response.pEntityChunks = &dataChunk;
  }

  status = HttpSendHttpResponse(requestQueue, request->RequestId, 0, &response, nullptr,
                                &bytesSent, nullptr, 0, nullptr, nullptr);
  if (status != NO_ERROR) {
    ConsolePrint(u"HttpSendHttpResponse failed with %lu \n", status);
  }
  return status;
}
