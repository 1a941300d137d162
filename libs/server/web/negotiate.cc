/*
 * Gives a finished 200 answer an ETag hashed from its body, sends a large enough text, JSON or
 * wasm body as gzip when the request takes it, and turns the answer into a bodiless 304 when the
 * client already holds that form. The request's headers are parsed first, so a match skips
 * compression altogether. Compressed bodies flagged as unchanging are shared between requests
 * through a mutex-guarded map.
 */
#include "server/web/negotiate.h"

#include <zlib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "server/accounts/reply.h"

namespace tessal_server::web {

namespace {

// Smaller bodies are sent as they are: their gzip frame would save next to nothing.
constexpr std::size_t kCompressFrom = 1024;

// The comma-separated members of a header value, trimmed.
std::vector<std::string_view> list_members(std::string_view value) {
  std::vector<std::string_view> members;
  for (;;) {
    // Without a comma this is npos: substr then takes the whole rest, and the loop ends after it.
    // Empty members, as in "a,,b", are dropped. The views point into the header value, which must
    // outlive them.
    const std::size_t comma = value.find(',');
    std::string_view member = tessal_core::json::trim_white_space(value.substr(0, comma));
    if (!member.empty()) members.push_back(member);
    if (comma == std::string_view::npos) return members;
    value.remove_prefix(comma + 1);
  }
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The compressed forms of the bodies that never change, by their identity ETag.
std::mutex memo_mutex;
std::map<std::string, std::shared_ptr<const std::string>> memo;

}  // namespace

bool accepts_gzip(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) return false;
  for (std::string_view member : list_members(*accept_encoding)) {
    const std::size_t semi = member.find(';');
    const std::string_view coding = tessal_core::json::trim_white_space(member.substr(0, semi));
    // The first member naming gzip or "*" decides: "br, gzip;q=0" skips br, then refuses.
    if (!ascii_iequal(coding, "gzip") && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = tessal_core::json::trim_white_space(member.substr(semi + 1));
    if (!param.starts_with("q=") && !param.starts_with("Q=")) return true;
    param.remove_prefix(2);
    // q=0, 0.0, 0.00 or 0.000 refuses the coding; any other weight takes it.
    return param.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

bool etag_matches(std::optional<std::string_view> if_none_match, std::string_view etag) {
  if (!if_none_match) return false;
  for (std::string_view member : list_members(*if_none_match)) {
    if (member == "*") return true;
    // Weak and strong tags compare alike; `etag` itself must come quoted and without "W/".
    if (member.starts_with("W/")) member.remove_prefix(2);
    if (member == etag) return true;
  }
  return false;
}

std::string gzip(std::string_view bytes) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // The bound depends on the settings made by deflateInit2, so it is asked for afterwards; it lets
  // one Z_FINISH call do all the work.
  std::string out(deflateBound(&zs, bytes.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&zs, Z_FINISH);
  // Cuts the buffer from the bound to the bytes written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (done != Z_STREAM_END) std::abort();  // deflateBound leaves room for the whole stream
  return out;
}

bool compressible(std::string_view content_type) {
  return content_type.starts_with("text/") || content_type == kJson || content_type == kWasm;
}

void negotiate(HttpResponse& response, std::string_view content_type, const HttpRequest& request,
               bool memo_compressed, std::vector<std::string>& vary) {
  if (response.status != 200 || response.shared_body || response.file_body) return;
  // The quotes belong to the tag, and 32 hex digits keep 128 bits of the hash.
  const std::string identity =
      "\"" +
      tessal_core::crypto::blake3_hex(tessal_core::crypto::ByteView(response.body)).substr(0, 32) +
      "\"";
  std::string etag = identity;
  const bool compress = compressible(content_type) && response.body.size() >= kCompressFrom;
  // Added even when this request refuses gzip, since another request for the same address may get
  // the other form.
  if (compress) vary.emplace_back("Accept-Encoding");
  if (compress && accepts_gzip(request.accept_encoding)) {
    // Goes inside the closing quote, "ab" becoming "ab.gz": the two forms differ in bytes and need
    // different tags.
    etag.insert(etag.size() - 1, ".gz");
    if (!etag_matches(request.if_none_match, etag)) {
      response.headers.emplace_back("Content-Encoding", "gzip");
      std::shared_ptr<const std::string> packed;
      if (memo_compressed) {
        std::lock_guard<std::mutex> lock(memo_mutex);
        if (auto it = memo.find(identity); it != memo.end()) packed = it->second;
      }
      // Compresses outside the lock, so other requests don't wait. Two threads may both do the
      // work; emplace then keeps the first result.
      if (!packed) packed = std::make_shared<const std::string>(gzip(response.body));
      if (memo_compressed) {
        std::lock_guard<std::mutex> lock(memo_mutex);
        memo.emplace(identity, packed);
      }
      response.body.clear();
      response.shared_body = std::move(packed);
    }
  }
  response.headers.emplace_back("ETag", etag);
  // `etag` names the form chosen above, so a client holding the other form gets a full answer.
  if (etag_matches(request.if_none_match, etag)) {
    response.status = 304;
    response.body.clear();
    response.shared_body = nullptr;
  }
}

}  // namespace tessal_server::web
