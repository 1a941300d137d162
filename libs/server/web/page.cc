#include "server/web/page.h"

#include "core/json/text.h"
#include "server/accounts/web_accounts.h"

namespace tessal_server::web {

const std::string_view kStylesheet =
    "body{font-family:ui-sans-serif,system-ui,sans-serif;max-width:960px;margin:0 auto;"
    "padding:24px;color:#17211d;background:#fbfcf8;line-height:1.5}h1,h2{line-height:1.2}"
    "a{color:#0d6b57}table{border-collapse:collapse;width:100%}td,th{border-bottom:1px solid "
    "#cfd8d2;padding:8px;text-align:left;vertical-align:top}code,pre{background:#f3f0e8;"
    "border-radius:4px;padding:0.1em 0.3em;font-family:ui-monospace,monospace;font-size:0.92em}"
    "pre{padding:14px;overflow-x:auto}.muted{color:#58665f}.kind{font-size:0.8em;"
    "text-transform:uppercase;letter-spacing:0.06em;color:#0d6b57;font-weight:700}";

Page Page::json_error(std::uint16_t status, std::string_view message) {
  tessal_core::json::Value value = tessal_core::json::Value::object();
  value.push("error", std::string(message));
  Page page = json(value);
  page.status = status;
  return page;
}

Page Page::not_found(std::string_view message) {
  return Page{404, kPlainText, std::string(message), {}};
}

Page Page::html(std::string_view title, std::string_view body) {
  return Page{200, kHtml, layout(title, body), {}};
}

Page Page::with_session(Page page, std::string_view token, bool secure) {
  page.set_cookie = accounts::session_cookie(token, secure);
  return page;
}

Page Page::with_cleared_session(Page page) {
  page.set_cookie = std::string(accounts::kClearedSessionCookie);
  return page;
}

std::string layout(std::string_view title, std::string_view body) {
  std::string out;
  out.reserve(body.size() + kStylesheet.size() + 512);
  out +=
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>";
  out += escape(title);
  out += "</title><style>";
  out += kStylesheet;
  out += "</style></head><body>";
  out += body;
  out +=
      "<p class=\"muted\">txq-web \u2014 an Tessal reference host. Public realms render because "
      "public means world-readable; private realms show only what the server honestly "
      "knows.</p></body></html>";
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

constexpr std::int64_t kFirstShownSecond = -377705116800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kLastShownSecond = 253402300799;    // 9999-12-31T23:59:59Z

std::string two_digits(unsigned v) {
  return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

}  // namespace

std::string date(std::int64_t unix_seconds) {
  if (unix_seconds < kFirstShownSecond || unix_seconds > kLastShownSecond) return "?";
  // Days since 1970-01-01, rounded down, then the proleptic Gregorian civil date of that day
  // (counted in 400-year eras that start on March 1st).
  std::int64_t days = unix_seconds / 86400;
  if (unix_seconds % 86400 < 0) --days;
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);

  std::string y = std::to_string(year < 0 ? -year : year);
  const std::size_t width = year < 0 ? 3 : 4;
  if (y.size() < width) y.insert(0, width - y.size(), '0');
  if (year < 0) y.insert(0, 1, '-');
  return y + "-" + two_digits(month) + "-" + two_digits(day);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view segment) {
  std::string bytes;
  bytes.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int hi = hex_value(segment[i + 1]);
      int lo = hex_value(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += segment[i];
  }
  return tessal_core::json::lossy_utf8(bytes);
}

std::string_view script_text(std::string_view element) {
  element.remove_prefix(element.find('>') + 1);
  return element.substr(0, element.rfind("</script>"));
}

std::string encode_path_component(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string encode_path(std::string_view path) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    out += encode_path_component(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

}  // namespace tessal_server::web
