#include "server/web/page.h"

#include <optional>

#include "server/web/asset_names.h"

namespace tessal_server::web {

const std::string_view kStylesheet =
    "body{font-family:ui-sans-serif,system-ui,sans-serif;max-width:960px;margin:0 auto;"
    "padding:24px;color:#17211d;background:#fbfcf8;line-height:1.5}h1,h2{line-height:1.2}"
    "a{color:#0d6b57}table{border-collapse:collapse;width:100%}td,th{border-bottom:1px solid "
    "#cfd8d2;padding:8px;text-align:left;vertical-align:top}code,pre{background:#f3f0e8;"
    "border-radius:4px;padding:0.1em 0.3em;font-family:ui-monospace,monospace;font-size:0.92em}"
    "pre{padding:14px;overflow-x:auto}.muted{color:#58665f}.kind{font-size:0.8em;"
    "text-transform:uppercase;letter-spacing:0.06em;color:#0d6b57;font-weight:700}"
    // Whole ids and keys break anywhere rather than widen a narrow screen, a heading's smaller;
    // cells break long words only when they must; short ids, kinds and dates keep to one line
    // where there is room; the text fields take the width there is; the viewer's operations
    // column wraps, as the longest of its cells.
    ".id{overflow-wrap:anywhere}h1 .id{font-size:0.6em}td{overflow-wrap:break-word}"
    ".kind,.date,td code,td.muted{white-space:nowrap}pre.message{white-space:pre-wrap;"
    "overflow-wrap:anywhere;background:none;padding:0;font-size:1em}textarea,input{max-width:100%;"
    "box-sizing:border-box}textarea{width:100%}.notice{border-left:4px solid #b7791f;"
    "padding:2px 14px;background:#fdf6e3}#pv-changes td:last-child{white-space:normal}"
    // An author's name keeps to one line beside a long subject, as far as a short name goes.
    "table.changes td:nth-child(3),#pv-changes td:nth-child(3){min-width:9em}"
    // On a narrow screen the headings are smaller, and ids in cells break anywhere but for the
    // short ids of links; dates and sizes keep to one line ("2026-" above "12-25", or a linked
    // short id over three lines, reads as several things). The lists of
    // changes, realms and pushes have more columns than a phone has room for: each row stands as
    // a block of its own instead, so nothing is cut off or left to scroll inside the table. A
    // change's subject comes first, then its id, author and date, then its operations; a realm's
    // name or id on a line of its own; a push's number, date and count, then its pusher and
    // entry hash on a line each, named, as the hidden headings no longer say which is which.
    "@media (max-width:600px){body{padding:12px}h1{font-size:1.5em}"
    "td,th{padding:6px 4px}td code{white-space:normal;overflow-wrap:anywhere}td a "
    "code:not(.id){white-space:nowrap}"
    ".changes,.realms,.pushes,.changes tbody,.realms tbody,.pushes tbody,#pv-changes table,"
    "#pv-changes tbody{display:block}.changes tr,.realms tr,.pushes tr,#pv-changes tr{display:flex;"
    "flex-wrap:wrap;align-items:baseline;column-gap:10px;padding:8px 0;border-bottom:1px solid "
    "#cfd8d2}.changes tr:first-child,.realms tr:first-child,.pushes tr:first-child,#pv-changes "
    "tr:first-child{display:none}.changes td,.realms td,.pushes td,#pv-changes td{border:0;"
    "padding:0;min-width:0}.changes td:nth-child(2),#pv-changes td:nth-child(2){order:-1;flex:1 0 "
    "100%}#pv-changes td:nth-child(5),.realms td:first-child,.pushes td:nth-child(n+4){flex:1 0 "
    "100%}.pushes td:first-child::before{content:\"#\"}.realms td:nth-child(3)::before,.pushes "
    "td:nth-child(3)::before{content:\"records: \"}.pushes td:nth-child(4)::before{content:"
    "\"pusher \"}.pushes td:nth-child(5)::before{content:\"entry \"}.pushes td code{"
    "white-space:nowrap}}";

Reply html_page(std::string_view title, std::string_view body) {
  return Reply{200, kHtml, layout(title, body), {}};
}

std::string layout(std::string_view title, std::string_view body) {
  Html html;
  html.reserve(body.size() + kStylesheet.size() + 512);
  html.add(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>{}</title><style>{}</style></head>"
      "<body>{}<p class=\"muted\">txq-web \u2014 an Tessal reference host. Public realms render "
      "because public means world-readable; private realms show only what the server honestly "
      "knows.</p></body></html>",
      title, raw(kStylesheet), raw(body));
  return html.take();
}

namespace {

// The UTF-8 of U+202A..U+202E (embeddings and overrides) and U+2066..U+2069 (isolates): a name
// holding one reorders what follows it on the page ("evil\u202egnp.exe" reads "evilexe.png"), so
// it is shown as its code point instead.
std::optional<unsigned> bidi_control_at(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || static_cast<unsigned char>(text[at]) != 0xE2) return std::nullopt;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  const auto third = static_cast<unsigned char>(text[at + 2]);
  if ((second == 0x80 && third >= 0xAA && third <= 0xAE) ||
      (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
    return 0x2000u + ((second & 0x3Fu) << 6) + (third & 0x3Fu);
  }
  return std::nullopt;
}

void escape_into(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::optional<unsigned> control = bidi_control_at(text, i)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "[U+";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(*control >> shift) & 0xF];
      out += ']';
      i += 2;
      continue;
    }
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
}

}  // namespace

void Html::put(std::string_view text) { escape_into(out_, text); }

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text);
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

std::string module_script(std::string_view code) {
  std::string out = "<script type=\"module\">\n";
  out += with_hashed_assets(code);
  out += "</script>";
  return out;
}

std::string_view script_text(std::string_view element) {
  element.remove_prefix(element.find('>') + 1);
  return element.substr(0, element.rfind("</script>"));
}

}  // namespace tessal_server::web
