// What an answer makes of the request's own headers: a validator the browser can send back
// (ETag, answered 304 when it matches If-None-Match), and gzip for a text or the module when the
// browser accepts it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/web/http_server.h"

namespace tessal_server::web {

// Whether an Accept-Encoding value takes gzip (named, or by "*", without q=0).
bool accepts_gzip(std::optional<std::string_view> accept_encoding);
// Whether an If-None-Match value names `etag` (weak or strong), or is "*".
bool etag_matches(std::optional<std::string_view> if_none_match, std::string_view etag);
// The bytes gzip-compressed.
std::string gzip(std::string_view bytes);

// Whether answers of this content type are worth compressing (texts and the module).
bool compressible(std::string_view content_type);

// Adds the ETag of the response's body, in the encoding it is sent in, and makes it a bodiless
// 304 when the request names that ETag; compresses the body first when the request accepts gzip
// and the type is compressible. `memo_compressed` keeps the compressed form of a body that never
// changes (an asset), so that it is compressed once per process. `vary` gains Accept-Encoding
// when the body's form depends on it.
void negotiate(HttpResponse& response, std::string_view content_type, const HttpRequest& request,
               bool memo_compressed, std::vector<std::string>& vary);

}  // namespace tessal_server::web
