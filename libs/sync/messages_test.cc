// The wire forms of the protocol messages: what each reader accepts and refuses (object and array
// forms, unknown, repeated and missing keys, null optionals, the expectation texts), read both
// from a line of text and from an already parsed value, and the exact compact line written back.
#include "sync/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tessal_sync {
namespace {

namespace json = tessal_core::json;

// What one trip of a message through a reader and the writer gave. Both routes below return this
// same shape, so the table test can hold them against one expected text. A failure to write is
// told apart from a refusal to read by its "write: " prefix, so it cannot pass for an expected
// reader message.
struct Outcome {
  bool ok = false;
  std::string text;  // the compact line written back, or the error message
};

// Reads T straight from the line and writes it back at once. The caller thus compares text with
// text and needs no equality operator on the message types; a field lost or misread shows up as a
// changed line.
template <typename T>
Outcome through_text(std::string_view input) {
  auto r = read_message<T>(input);
  if (!r.ok()) return {false, r.error().message()};
  auto line = write_message(*r);
  return line.ok() ? Outcome{true, *line} : Outcome{false, "write: " + line.error().message()};
}

// The same trip by the other entry point: the JSON is parsed first and the reader sees only the
// value. Positions in the line are gone by then, so the reader's messages here must match the
// table exactly.
template <typename T>
Outcome through_value(std::string_view input) {
  auto v = json::parse(input);
  // Text that is not JSON never reaches the message reader. The prefix keeps the parser's
  // complaint from being mistaken for the reader's; the table test skips this route for such
  // lines.
  if (!v.ok()) return {false, "parse: " + v.error().message()};
  // The parsed value is handed over, not copied, so `v` must not be read after this line.
  auto r = read_message_value<T>(std::move(*v));
  if (!r.ok()) return {false, r.error().message()};
  auto line = write_message(*r);
  return line.ok() ? Outcome{true, *line} : Outcome{false, "write: " + line.error().message()};
}

// The two routes for one message type with the type erased. The templates differ for each T, but
// their instantiations share one signature, which lets all of them sit in a single map and be
// picked by a string at run time.
struct Readers {
  std::function<Outcome(std::string_view)> text, value;
};

template <typename T>
Readers readers() {
  return {&through_text<T>, &through_value<T>};
}

// Maps the type name used in a table row to its readers. A row naming a type without an entry here
// makes `at()` throw in the table test, so a new message type needs its entry before its first
// row. The map is built on the first call and lives to the end of the program, so references into
// it stay valid.
const std::map<std::string, Readers>& all_readers() {
  static const std::map<std::string, Readers> m = {
      {"ClientHello", readers<ClientHello>()},
      {"ClientAuth", readers<ClientAuth>()},
      {"Request", readers<Request>()},
      {"PushCert", readers<PushCert>()},
      {"PackHeader", readers<PackHeader>()},
      {"PackFrame", readers<PackFrame>()},
      {"PackEnd", readers<PackEnd>()},
      {"ServerHello", readers<ServerHello>()},
      {"AuthOk", readers<AuthOk>()},
      {"SummariesResponse", readers<SummariesResponse>()},
      {"RealmSummary", readers<RealmSummary>()},
      {"IdListResponse", readers<IdListResponse>()},
      {"PushReceipt", readers<PushReceipt>()},
      {"SignedLogHead", readers<SignedLogHead>()},
      {"LogResponse", readers<LogResponse>()},
      {"LogEntry", readers<LogEntry>()},
      {"RotationStatement", readers<RotationStatement>()},
      {"ErrorFrame", readers<ErrorFrame>()},
      {"RealmIntro", readers<RealmIntro>()},
      {"WellKnownKey", readers<WellKnownKey>()},
      {"WebLinkProof", readers<WebLinkProof>()},
  };
  return m;
}

// One row of the table: a type name that must be a key of `all_readers()`, the text to read, and
// what must come of it. The prefix of `want` is not decoration: it decides whether the row expects
// success, and its length is cut off before comparing.
struct Case {
  const char* type;
  std::string input;
  // "OK " + the compact line written back, or "ERR " + the message read from a parsed value. Text
  // readers may add the position (" at line L column C") to the same message.
  std::string want;
  // When the text reader's message differs beyond its position ("" = the same).
  std::string want_text = "";
};

// Serves both as input and as the expected line, so its keys must stand in the writer's order with
// no spaces between them. The negative `pushed_at` shows that this number is signed, while
// `records_added` is refused below zero by a row further down.
const std::string kCert =
    R"({"cert":"txq-push-cert/1","repo_id":"repo-1","realm_id":"realm-1","before_manifest_blake3":"b","after_manifest_blake3":"a","records_added":2,"pushed_at":-5,"pusher_verify_key":"k","signature":"s"})";
const std::string kHead =
    R"({"repo_id":"repo-1","realm_id":"realm-1","index":0,"entry_blake3":"e","signature":"s"})";
// Built from `kCert`, so it must stay below it: constants at this level in one file are
// initialised in the order they are written, and an earlier place would read a string not yet
// constructed.
const std::string kEntry = R"({"index":0,"prev_blake3":"tessal-log-genesis-v1","cert":)" + kCert +
                           R"(,"entry_blake3":"e"})";

// The table is made on the first call, from inside a running test, when `kCert`, `kHead` and
// `kEntry` are already set. To add a row, give the exact compact line after "OK ", or the message
// without a position after "ERR ".
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      // Hellos. Rotations are left out when empty and read as empty when absent or in either form.
      {"ClientHello", R"({"proto":"txq-sync/2","repo":"repo-1","caps":["idlist-v1"],"nonce":"n"})",
       R"(OK {"proto":"txq-sync/2","repo":"repo-1","caps":["idlist-v1"],"nonce":"n"})"},
      {"ClientHello", R"(["txq-sync/2","repo-1",[],"n"])",
       R"(OK {"proto":"txq-sync/2","repo":"repo-1","caps":[],"nonce":"n"})"},
      {"ClientHello", R"({"proto":"txq-sync/2","repo":"repo-1","caps":[]})",
       "ERR missing field `nonce`"},
      {"ClientHello", R"({"proto":"txq-sync/2","repo":"repo-1","caps":"idlist-v1","nonce":"n"})",
       "ERR invalid type: string \"idlist-v1\", expected a sequence"},
      {"ServerHello",
       R"({"proto":"p","caps":[],"remote_key":"k","challenge":"c","repo_exists":false,"server_auth":"s"})",
       R"(OK {"proto":"p","caps":[],"remote_key":"k","challenge":"c","repo_exists":false,"server_auth":"s"})"},
      {"ServerHello",
       R"({"proto":"p","caps":[],"remote_key":"k","rotations":[],"challenge":"c","repo_exists":true,"server_auth":"s"})",
       R"(OK {"proto":"p","caps":[],"remote_key":"k","challenge":"c","repo_exists":true,"server_auth":"s"})"},
      {"ServerHello",
       R"({"server_auth":"s","rotations":[["a","b","x"]],"repo_exists":true,"challenge":"c","remote_key":"k","caps":["x"],"proto":"p"})",
       R"(OK {"proto":"p","caps":["x"],"remote_key":"k","rotations":[{"old_key":"a","new_key":"b","signature":"x"}],"challenge":"c","repo_exists":true,"server_auth":"s"})"},
      {"ServerHello", R"(["p",[],"k",[],"c",false,"s"])",
       R"(OK {"proto":"p","caps":[],"remote_key":"k","challenge":"c","repo_exists":false,"server_auth":"s"})"},
      {"ServerHello", R"(["p",[],"k",[],"c",false])",
       "ERR invalid length 6, expected struct ServerHello with 7 elements"},
      {"ServerHello",
       R"({"proto":"p","caps":[],"remote_key":"k","challenge":"c","repo_exists":"yes","server_auth":"s"})",
       "ERR invalid type: string \"yes\", expected a boolean"},
      // Requests: `cmd` anywhere in the object, unknown commands refused, the array form with the
      // command first; an introduction given as null is absent and is not written.
      {"Request", R"({"cmd":"summaries"})", R"(OK {"cmd":"summaries"})"},
      {"Request", R"({"cmd":"bye","later":1})", R"(OK {"cmd":"bye"})"},
      {"Request", R"({"realm_id":"r","cmd":"log_realm"})",
       R"(OK {"cmd":"log_realm","realm_id":"r"})"},
      {"Request", R"({"cmd":"push_realm","realm_id":"r","intro":null})",
       R"(OK {"cmd":"push_realm","realm_id":"r"})"},
      {"Request", R"({"cmd":"push_realm","realm_id":"r"})",
       R"(OK {"cmd":"push_realm","realm_id":"r"})"},
      {"Request",
       R"({"cmd":"push_realm","realm_id":"r","intro":{"realm_id":"r","kind":"private","sealed_manifest":"m","created_at":7,"created_by":"k","creator_sig":null}})",
       R"(OK {"cmd":"push_realm","realm_id":"r","intro":{"realm_id":"r","kind":"private","sealed_manifest":"m","created_at":7,"created_by":"k"}})"},
      {"Request", R"(["fetch_realm","r",["txq-a","txq-b"]])",
       R"(OK {"cmd":"fetch_realm","realm_id":"r","have":["txq-a","txq-b"]})"},
      {"Request", R"({"cmd":"fetch_realm","realm_id":"r"})", "ERR missing field `have`"},
      {"Request", R"({"cmd":"fetch_realm","have":[],"realm_id":"r","realm_id":"s"})",
       "ERR duplicate field `realm_id`"},
      {"Request", R"({"cmd":"auth","auth":{"verify_key":"k","signature":"s"}})",
       R"(OK {"cmd":"auth","auth":{"verify_key":"k","signature":"s"}})"},
      {"Request", R"({"cmd":"auth","auth":["k"]})",
       "ERR invalid length 1, expected struct ClientAuth with 2 elements"},
      {"Request", R"({"cmd":"push_cert","cert":)" + kCert + "}",
       R"(OK {"cmd":"push_cert","cert":)" + kCert + "}"},
      {"Request", R"({"cmd":"clone"})",
       "ERR unknown variant `clone`, expected one of `auth`, `summaries`, `fetch_realm`, "
       "`push_realm`, `push_cert`, `log_realm`, `bye`, `id_ranges`, `fetch_ids`, `ids_since`"},
      // The range requests: a range's `upto` is left out when absent, as push_realm's `ranges`.
      {"Request", R"(["id_ranges","r",[["a"],{"after":"","upto":"z"}]])",
       R"(OK {"cmd":"id_ranges","realm_id":"r","ranges":[{"after":"a"},{"after":"","upto":"z"}]})"},
      {"Request", R"({"cmd":"id_ranges","realm_id":"r","ranges":[{"upto":"z"}]})",
       "ERR missing field `after`"},
      {"Request", R"({"cmd":"fetch_ids","ids":["txq-a"],"realm_id":"r"})",
       R"(OK {"cmd":"fetch_ids","realm_id":"r","ids":["txq-a"]})"},
      {"Request", R"({"cmd":"push_realm","realm_id":"r","ranges":true})",
       R"(OK {"cmd":"push_realm","realm_id":"r","ranges":true})"},
      {"Request", R"({"cmd":"push_realm","realm_id":"r","ranges":null})",
       R"(OK {"cmd":"push_realm","realm_id":"r"})"},
      {"Request", R"({"realm_id":"r"})", "ERR missing field `cmd`"},
      {"Request", R"({"cmd":"bye","cmd":"bye"})", "ERR duplicate field `cmd`"},
      // Push certificates: every field required, numbers of their own signedness.
      {"PushCert", kCert, "OK " + kCert},
      {"PushCert", R"(["txq-push-cert/1","repo-1","realm-1","b","a",2,-5,"k","s"])", "OK " + kCert},
      {"PushCert",
       R"({"cert":"txq-push-cert/1","repo_id":"repo-1","realm_id":"realm-1","before_manifest_blake3":"b","after_manifest_blake3":"a","records_added":-1,"pushed_at":0,"pusher_verify_key":"k","signature":"s"})",
       "ERR invalid value: integer `-1`, expected u64"},
      {"PushCert",
       R"({"cert":"txq-push-cert/1","repo_id":"repo-1","realm_id":"realm-1","before_manifest_blake3":"b","after_manifest_blake3":"a","records_added":1,"pushed_at":9223372036854775808,"pusher_verify_key":"k","signature":"s"})",
       "ERR invalid value: integer `9223372036854775808`, expected i64"},
      // Pack lines.
      {"PackHeader", R"({"pack":"txq-pack/1","records":3})",
       R"(OK {"pack":"txq-pack/1","records":3})"},
      {"PackFrame", R"(["i","r","change","h","Yg"])",
       R"(OK {"id":"i","realm_id":"r","record_type":"change","blake3":"h","bytes":"Yg"})"},
      {"PackFrame", R"({"id":"i","realm_id":"r","record_type":"change","blake3":"h"})",
       "ERR missing field `bytes`"},
      {"PackEnd", R"({"end":true,"sent":0})", R"(OK {"end":true,"sent":0})"},
      {"PackEnd", R"("end")", "ERR invalid type: string \"end\", expected struct PackEnd"},
      {"PackEnd", R"({"end":1,"sent":0})", "ERR invalid type: integer `1`, expected a boolean"},
      // Summaries: four elements are enough, the eight optional ones may trail, thirteen are too
      // many.
      {"SummariesResponse", R"({"summaries":[]})", R"(OK {"summaries":[]})"},
      {"SummariesResponse", R"([])",
       "ERR invalid length 0, expected struct SummariesResponse with 1 element"},
      {"RealmSummary", R"(["realm-1","public",3,"d"])",
       R"(OK {"realm_id":"realm-1","kind":"public","count":3,"manifest_blake3":"d"})"},
      {"RealmSummary", R"(["realm-1","private",0,"d",null,null,"m",0,"k","s"])",
       R"(OK {"realm_id":"realm-1","kind":"private","count":0,"manifest_blake3":"d","sealed_manifest":"m","created_at":0,"created_by":"k","creator_sig":"s"})"},
      {"RealmSummary", R"(["realm-1","private",0,"d",null,null,"m",0,"k","s",2])",
       R"(OK {"realm_id":"realm-1","kind":"private","count":0,"manifest_blake3":"d","sealed_manifest":"m","created_at":0,"created_by":"k","creator_sig":"s","newest_generation":2})"},
      {"RealmSummary",
       R"({"realm_id":"a","kind":"public","count":1,"manifest_blake3":"d","newest_generation":-1})",
       "ERR invalid value: integer `-1`, expected u32"},
      {"RealmSummary",
       R"(["realm-1","public",3,"d",null,null,null,null,null,null,null,[],[],null])",
       "ERR invalid length 14, expected fewer elements in array", "ERR trailing characters"},
      {"RealmSummary", R"(["realm-1","public",3])",
       "ERR invalid length 3, expected struct RealmSummary with 13 elements"},
      {"RealmSummary",
       R"({"realm_id":"realm-1","kind":"public","count":1,"manifest_blake3":"d","name":"docs","realm_key":null,"newer":{"x":[1]}})",
       R"(OK {"realm_id":"realm-1","kind":"public","count":1,"manifest_blake3":"d","name":"docs"})"},
      {"RealmSummary",
       R"({"realm_id":"a","realm_id":"b","kind":"public","count":1,"manifest_blake3":"d"})",
       "ERR duplicate field `realm_id`"},
      {"RealmSummary", R"({"realm_id":"a","kind":"shared","count":1,"manifest_blake3":"d"})",
       "ERR unknown variant `shared`, expected one of `public`, `private`, `local`"},
      {"RealmSummary", "7", "ERR invalid type: integer `7`, expected struct RealmSummary"},
      // Push replies.
      {"IdListResponse", R"({"realm_id":"r","ids":[]})", R"(OK {"realm_id":"r","ids":[]})"},
      {"IdListResponse", R"({"realm_id":"r","ids":[1]})",
       "ERR invalid type: integer `1`, expected a string"},
      {"PushReceipt", R"(["r",1,"b","a"])",
       R"(OK {"realm_id":"r","records_added":1,"before_manifest_blake3":"b","after_manifest_blake3":"a"})"},
      {"SignedLogHead", kHead, "OK " + kHead},
      {"SignedLogHead", R"(["repo-1","realm-1",0,"e"])",
       "ERR invalid length 4, expected struct SignedLogHead with 5 elements"},
      // Push logs: an empty log has no head key; a null head is absent.
      {"LogResponse", R"({"realm_id":"r","entries":[]})", R"(OK {"realm_id":"r","entries":[]})"},
      {"LogResponse", R"({"realm_id":"r","entries":[],"head":null})",
       R"(OK {"realm_id":"r","entries":[]})"},
      {"LogResponse", R"({"realm_id":"r","entries":[)" + kEntry + R"(],"head":)" + kHead + "}",
       R"(OK {"realm_id":"r","entries":[)" + kEntry + R"(],"head":)" + kHead + "}"},
      {"LogResponse", R"({"realm_id":"r"})", "ERR missing field `entries`"},
      {"LogEntry", kEntry, "OK " + kEntry},
      {"LogEntry", R"({"index":0,"prev_blake3":"p","entry_blake3":"e"})",
       "ERR missing field `cert`"},
      {"RotationStatement", R"(["a","b","s"])",
       R"(OK {"old_key":"a","new_key":"b","signature":"s"})"},
      {"AuthOk", R"({"ok":true})", R"(OK {"ok":true})"},
      {"ErrorFrame", R"({"error":{"code":"policy","message":"no"}})",
       R"(OK {"error":{"code":"policy","message":"no"}})"},
      {"ErrorFrame", R"({"error":{"code":"policy"}})", "ERR missing field `message`"},
      // Documents outside the session. A local realm reads (the server refuses it by policy).
      {"RealmIntro", R"({"realm_id":"r","kind":"local","created_at":-1,"created_by":"k"})",
       R"(OK {"realm_id":"r","kind":"local","created_at":-1,"created_by":"k"})"},
      {"RealmIntro",
       R"({"realm_id":"r","kind":"public","name":"docs","realm_key":"x","created_by":"k"})",
       "ERR missing field `created_at`"},
      {"RealmIntro", R"(["r","public","docs","x",null,1,"k"])",
       R"(OK {"realm_id":"r","kind":"public","name":"docs","realm_key":"x","created_at":1,"created_by":"k"})"},
      {"WellKnownKey", R"({"remote_key":"k","issued":"x"})", R"(OK {"remote_key":"k"})"},
      {"WebLinkProof", R"({"verify_key":"k"})", "ERR missing field `signature`"},
      // Malformed lines.
      {"PackEnd", R"({"end":true,"sent":0)", "ERR EOF while parsing an object",
       "ERR EOF while parsing an object"},
  };
  return c;
}

// Runs each row through both routes. The text route may add a position to an error, so errors are
// compared there by their beginning; the value route must give the text in full.
TEST(MessageReaders, TableOfCases) {
  for (const Case& c : cases()) {
    // The checks below are shared by all rows, so a failure's line number alone would not tell
    // which row broke. The trace adds the type and the input to the report.
    SCOPED_TRACE(std::string(c.type) + " " + c.input);
    const Readers& r = all_readers().at(c.type);
    // `rfind` with position 0 can match only at the very start, so this asks whether `want` begins
    // with "OK " without searching the rest of the string.
    bool want_ok = c.want.rfind("OK ", 0) == 0;
    // Drops the three characters of "OK " or the four of "ERR ". A row with any other beginning is
    // treated as an error row and loses its first four characters.
    std::string want = c.want.substr(want_ok ? 3 : 4);

    Outcome from_text = r.text(c.input);
    EXPECT_EQ(from_text.ok, want_ok) << from_text.text;
    if (want_ok) {
      EXPECT_EQ(from_text.text, want);
    } else {
      // A non-empty `want_text` is cut by four whatever it holds, so it must start with "ERR ". It
      // is looked at only in rows that expect an error.
      std::string text_want = c.want_text.empty() ? want : c.want_text.substr(4);
      // Only as many characters as expected are compared. With "missing field `nonce`" that is the
      // first 21, so a following " at line L column C" is ignored. A shorter actual message is
      // simply taken whole by `substr` and then fails the comparison.
      EXPECT_EQ(from_text.text.substr(0, text_want.size()), text_want) << from_text.text;
    }

    // Writing the same text in both columns is the mark for a line that does not parse. A row
    // whose two texts differ, such as the fourteen-element summary ("trailing characters" against
    // "invalid length 14"), still goes on to the value route.
    if (!c.want_text.empty() && c.want_text == c.want) continue;  // not JSON: no value to read
    Outcome from_value = r.value(c.input);
    EXPECT_EQ(from_value.ok, want_ok) << from_value.text;
    EXPECT_EQ(from_value.text, want);
  }
}

// Starts from structs built in code, not from text that was read, so the writers are checked
// without any help from the readers.
TEST(MessageWriters, OptionalFieldsAreLeftOutNeverNull) {
  // The fields are filled by position. The 0 after the three empty ones is `created_at`: it is
  // set, so it must be written as 0, while the empty ones around it leave no key at all. Zero and
  // absent are different things here.
  RealmSummary s{"realm-1", RealmKind::Private, 0, "d", {}, {}, {}, 0, {}, {}, {}, {}, {}};
  EXPECT_EQ(
      *write_message(s),
      R"({"realm_id":"realm-1","kind":"private","count":0,"manifest_blake3":"d","created_at":0})");
  // Both optional parts, the introduction and `ranges`, are absent. Neither may appear as null,
  // although the readers would accept null there.
  EXPECT_EQ(*write_message(Request(request::PushRealm{"r", std::nullopt, std::nullopt})),
            R"({"cmd":"push_realm","realm_id":"r"})");
  EXPECT_EQ(*write_message(Request(request::Bye{})), R"({"cmd":"bye"})");
  EXPECT_EQ(*write_message(ErrorFrame::make("not_found", "no such realm")),
            R"({"error":{"code":"not_found","message":"no such realm"}})");
}

// There are two writers for the same request, one taking borrowed ids and one taking the full
// message. They must agree byte for byte, or the form sent would depend on which one the client
// used.
TEST(MessageWriters, FetchRealmFromViewsIsTheRequestsOwnText) {
  // No ids, one id, then a list that walks through the escaping: a quote, a backslash, a newline,
  // another control byte, DEL, and a character of more than one byte in UTF-8.
  for (const std::vector<std::string>& have : std::vector<std::vector<std::string>>{
           {},
           {"txq-a"},
           {"txq-a", "txq-b\"q", "txq-\\", "txq-\n", "txq-\x1f", "txq-\x7f", "txq-\u00e9"}}) {
    // The views only borrow the characters. The lists belong to the temporary in the loop's head,
    // which lives until the loop ends.
    std::vector<std::string_view> views(have.begin(), have.end());
    EXPECT_EQ(*write_fetch_realm("realm-1", views),
              *write_message(Request(request::FetchRealm{"realm-1", have})));
  }
  // The byte 0xff occurs nowhere in valid UTF-8, so the writer must return an error and not pass
  // the byte on.
  const std::vector<std::string_view> bad{"txq-\xff"};
  EXPECT_FALSE(write_fetch_realm("realm-1", bad).ok());
}

// A long request is handed over in pieces that make up the request's own text; one with an id
// that is not UTF-8 anywhere in it hands over nothing.
TEST(MessageWriters, FetchRealmInPiecesIsTheRequestsOwnText) {
  std::vector<std::string> have;
  // Starting from 1000000 keeps every number at seven digits. An id is then 11 characters, or 14
  // bytes on the line with its quotes and comma, which makes about 1.4 million bytes in all. Every
  // thousandth id ends in a quote, so 100 of them also need escaping.
  for (int i = 0; i < 100000; ++i) {
    have.push_back("txq-" + std::to_string(1000000 + i) + (i % 1000 == 0 ? "\"" : ""));
  }
  // Taken only once `have` is complete. A later `push_back` could move the strings and leave views
  // pointing at their old place.
  std::vector<std::string_view> views(have.begin(), have.end());
  std::vector<std::string> pieces;
  // Keeps its own copy of each piece, so the check does not depend on how long the writer's buffer
  // lives. The empty `Status` tells the writer to go on.
  auto collect = [&](std::string_view piece) -> Status {
    pieces.emplace_back(piece);
    return {};
  };
  ASSERT_TRUE(write_fetch_realm_to("realm-1", views, collect).ok());
  // Without this, a writer that handed over everything at once would pass, since a single piece
  // also joins to the right text.
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  EXPECT_EQ(joined, *write_message(Request(request::FetchRealm{"realm-1", have})));

  // The pieces of the first run must go, or the last check would find them and fail.
  pieces.clear();
  // The bad id comes after 100000 good ones. A writer that checked ids only as it reached them
  // would already have handed over pieces by then, so the empty list at the end shows that the
  // whole input is checked first.
  views.push_back("txq-\xff");
  EXPECT_FALSE(write_fetch_realm_to("realm-1", views, collect).ok());
  EXPECT_TRUE(pieces.empty());
}

// The general writer keeps the same rule as the two fetch writers above: a field that is not UTF-8
// makes the call fail.
TEST(MessageWriters, RefuseTextThatIsNotUtf8) {
  EXPECT_FALSE(write_message(WellKnownKey{"\xff"}).ok());
}

// The reply to push_realm read a piece at a time, as a client reads it from the pipe: each form
// is read to the ids the general reader finds, every cut of the text alike; what the stream does
// not take goes to the general reader after its restart text.
TEST(MessageReaders, IdListStreamAgreesWithTheGeneralReader) {
  // `streamed` says whether the stream must take the whole line by itself. False does not mean the
  // line is bad, only that the general reader has the final word on it, to accept or refuse.
  struct Case {
    std::string line;
    bool streamed;
  };
  const std::string id1(64, 'a'), id2(64, 'b');
  // The cut points count from the id's first byte: 15 puts the two bytes of é at 15 and 16, 16
  // puts a backslash right after sixteen plain bytes, and 31 puts a control byte last in a run of
  // 32. The row with "w" before the escaped x makes the stream stop after a plain id, so ids from
  // both readers must join in the right order.
  const std::vector<Case> cases = {
      {R"({"realm_id":"realm-1","ids":[]})", true},
      {R"({"realm_id":"realm-1","ids":[")" + id1 + R"(",")" + id2 + R"("]})", true},
      {R"({"realm_id":"realm-1","ids":["x"]})", true},
      // Forms a server could write that the stream leaves to the general reader.
      {R"({"realm_id":"realm-1", "ids":["x"]})", false},
      {R"({"ids":["x"],"realm_id":"realm-1"})", false},
      {R"({"realm_id":"realm-1","ids":["x", "y"]})", false},
      {R"({"realm_id":"realm-1","ids":["\u0078","y"]})", false},
      {R"({"realm_id":"realm-1","ids":["w","\u0078","y"]})", false},
      {R"({"realm_id":"r\"1","ids":["x"]})", false},
      {R"({"realm_id":"realm-1","ids":["é"]})", false},
      // A byte that is not plain at each place of a long id, found wherever it lies.
      {R"({"realm_id":"realm-1","ids":[")" + id1 + "é" + id2 + R"("]})", false},
      {R"({"realm_id":"realm-1","ids":[")" + id1.substr(0, 15) + "é" + id2 + R"("]})", false},
      {R"({"realm_id":"realm-1","ids":[")" + id1.substr(0, 16) + "\\\"" + id2 + R"("]})", false},
      {"{\"realm_id\":\"realm-1\",\"ids\":[\"" + id1.substr(0, 31) + "\x01\"]}", false},
      // DEL is written as itself and read as itself: plain wherever it lies.
      {R"({"realm_id":"realm-1","ids":[")" + id1 + "\x7f" + id2 + R"("]})", true},
      {R"({"error":{"code":"policy","message":"no"}})", false},
      // Broken lines: the general reader refuses them.
      {R"({"realm_id":"realm-1","ids":["x",]})", false},
      {R"({"realm_id":"realm-1","ids":["x"]}x)", false},
      {R"({"realm_id":"realm-1","ids":["x"])", false},
      {R"({"realm_id":"realm-1","ids":["x")", false},
      {"{\"realm_id\":\"realm-1\",\"ids\":[\"x\ty\"]}", false},
      {R"({"realm_id":"realm-1","ids":["x""y"]})", false},
      {R"({"realm_id":"realm-1","ids":[,"x"]})", false},
  };
  // Plays the client's side of a pipe: shows the stream a growing part of the line, collects the
  // ids it hands out, and falls back to the general reader if it does not finish. `streamed`
  // reports which way was taken.
  const auto read = [](std::string_view line, std::size_t piece, bool& streamed) {
    HeldIdStream stream;
    std::vector<std::string> got;
    std::size_t start = 0;
    for (std::size_t upto = piece;; upto += piece) {
      // `upto` may step past the end of the line on the last round, so it is held to the line's
      // length.
      const std::size_t end = std::min(upto, line.size());
      // `feed` returns how many bytes it took, and only those are passed over. What it left is
      // offered again with the next piece in front of it: in pieces of 3, if nothing of the first
      // three bytes is taken, the next call gets six.
      start += stream.feed(line.substr(start, end - start),
                           [&](std::string_view id) { got.emplace_back(id); });
      // Checked after feeding, so the last bytes are still offered. A stream in `kOther` has given
      // the line up, and feeding it more has no purpose.
      if (stream.state() == HeldIdStream::State::kOther || end == line.size()) break;
    }
    // Reaching `kDone` is not enough. Bytes left after the closing brace, as in the row ending in
    // `]}x`, must not count as a line fully read.
    streamed = stream.state() == HeldIdStream::State::kDone && start == line.size();
    if (streamed) return Result<std::vector<std::string>>(std::move(got));
    // The restart text stands in for the bytes already taken, and the untaken rest follows it.
    // Together they must make a text the general reader judges as it would judge the whole line.
    Result<IdListResponse> rest =
        read_message<IdListResponse>(stream.restart() + std::string(line.substr(start)));
    // Ids already collected are dropped with the error: a line broken near its end, such as
    // `["x",]`, must fail as a whole even if its first id was handed out.
    if (!rest.ok()) return Result<std::vector<std::string>>(std::move(rest).error());
    // The ids handed out before the stop stay in front and the remaining ones are added behind
    // them. Empty ids are left out of this second part; no valid row above contains one, so the
    // comparison with the general reader misses nothing.
    for (std::string& id : rest->ids) {
      if (!id.empty()) got.push_back(std::move(id));
    }
    return Result<std::vector<std::string>>(std::move(got));
  };
  for (const Case& c : cases) {
    Result<IdListResponse> general = read_message<IdListResponse>(c.line);
    // Pieces of one byte cut the line at every possible place, 3 and 7 put the cuts at shifting
    // places, and the line's own length gives it whole in one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.line.size()}) {
      SCOPED_TRACE(c.line + " in pieces of " + std::to_string(piece));
      bool streamed = false;
      Result<std::vector<std::string>> got = read(c.line, piece, streamed);
      EXPECT_EQ(streamed, c.streamed);
      // Stops the test if the two disagree, because `*got` below may be read only when it holds a
      // value. Error messages are not compared, only whether there is an error.
      ASSERT_EQ(got.ok(), general.ok());
      if (general.ok()) {
        EXPECT_EQ(*got, general->ids);
      }
    }
  }
}

TEST(MessageReaders, RequestKnowsItsCommand) {
  // The command is given first, in the middle, and as the first element of an array, so `cmd()`
  // must follow from the request that was read and not from where the word stood.
  const std::pair<std::string, std::string> lines[] = {
      {R"({"cmd":"auth","auth":{"verify_key":"k","signature":"s"}})", "auth"},
      {R"(["summaries"])", "summaries"},
      {R"({"have":[],"cmd":"fetch_realm","realm_id":"r"})", "fetch_realm"},
      {R"({"cmd":"push_realm","realm_id":"r"})", "push_realm"},
      {R"({"cmd":"push_cert","cert":)" + kCert + "}", "push_cert"},
      {R"({"cmd":"log_realm","realm_id":"r"})", "log_realm"},
      {R"({"cmd":"bye"})", "bye"},
  };
  for (const auto& [line, cmd] : lines) {
    auto r = read_message<Request>(line);
    // The message is put together only when the check fails, so `error()` is not called on a good
    // result. The assertion also guards the use of `r` on the next line.
    ASSERT_TRUE(r.ok()) << line << ": " << r.error().message();
    EXPECT_EQ(r->cmd(), cmd);
  }
}

TEST(MessageReaders, ErrorFramesAreRecognisedBeforeTheExpectedMessage) {
  // What counts is an object that has the key `error`, even with null as its value and with other
  // keys beside it. The word inside an array or as a bare string does not make an error frame.
  const std::pair<const char*, bool> replies[] = {
      {R"({"error":{"code":"busy","message":"m"}})", true},
      {R"({"realm_id":"r","error":null})", true},
      {R"({"ok":true})", false},
      {R"(["error"])", false},
      {R"("error")", false},
  };
  for (const auto& [reply, is_error] : replies) {
    // The parse result is used without a check, so every reply in the list must be valid JSON.
    EXPECT_EQ(is_error_frame(*json::parse(reply)), is_error) << reply;
  }
}

// A fetch_realm request read in place must say what the general reader says of the same line,
// broken lines included; any form the in-place reader does not take is the general reader's.
TEST(MessageReaders, FetchRealmInPlaceAgreesWithTheGeneralReader) {
  // `in_place` is what the fast reader must answer, in both directions: taking a line it should
  // leave fails the test just as leaving one it should take.
  struct Case {
    std::string line;
    bool in_place;
  };
  const std::string id1 = "txq-" + std::string(64, 'a'), id2 = "txq-" + std::string(64, 'b');
  const std::vector<std::string_view> written_ids{id1, id2};
  // The first two rows are made by the writer itself, which ties the two together: a change in the
  // written form that the fast reader no longer takes shows up here. The row with " ~" uses the
  // first and last printable ASCII characters, so both ends of that range must count as plain.
  const std::vector<Case> cases = {
      {*write_fetch_realm("realm-1", written_ids), true},
      {*write_fetch_realm("realm-1", {}), true},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":["x"]})", true},
      // Forms a client could write that the fast reader leaves to the general one.
      {R"({"cmd":"fetch_realm", "realm_id":"realm-1","have":["x"]})", false},
      {R"({"have":["x"],"cmd":"fetch_realm","realm_id":"realm-1"})", false},
      {R"(["fetch_realm","realm-1",["x","y"]])", false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":["\u0078","y"]})", false},
      {R"({"cmd":"fetch_realm","realm_id":"r\"1","have":["x"]})", false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":["é"]})", false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":["x"],"more":1})", false},
      // Long ids are looked at many bytes at a time: a byte that is not plain anywhere in one.
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":[")" + id1.substr(0, 13) + "é" +
           id1.substr(13) + R"("]})",
       false},
      // DEL is written as itself and read as itself: plain wherever it lies.
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":[")" + id1.substr(0, 13) + "\x7f" +
           id1.substr(13) + R"("]})",
       true},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":[")" + id1 + "é" + R"("]})", false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":[")" + id1.substr(0, 20) + "\\\"" +
           id1.substr(20) + R"(",")" + id2 + R"("]})",
       false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":[")" + id1.substr(0, 9) + "\x01" +
           id1.substr(9) + R"("]})",
       false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":[")" + id1 + " ~" + R"("]})", true},
      // Broken lines: the general reader refuses them too.
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":["x",]})", false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":[,"x"]})", false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":["x"]}x)", false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":["x"])", false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":["x)", false},
      {"{\"cmd\":\"fetch_realm\",\"realm_id\":\"realm-1\",\"have\":[\"x\ty\"]}", false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":["x""y"]})", false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1","have":["x"],"have":[]})", false},
      {R"({"cmd":"fetch_realm","realm_id":"realm-1"})", false},
      // Another request is never taken for a fetch.
      {R"({"cmd":"push_realm","realm_id":"realm-1"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<HeldFetchRealm> held = HeldFetchRealm::in_place(c.line);
    Result<Request> general = read_message<Request>(c.line);
    ASSERT_EQ(held.has_value(), c.in_place);
    // Null in two cases: the general reader refused the line, or it read some other request, such
    // as the `push_realm` row at the end.
    const request::FetchRealm* fetch =
        general.ok() ? std::get_if<request::FetchRealm>(&*general) : nullptr;
    if (!held) {
      // Neither reader has a fetch request, so they agree and there is nothing more to compare.
      if (fetch == nullptr) continue;
      // A valid fetch in another form is held by way of the general reader's result. From here on
      // the same checks cover both ways of making a `HeldFetchRealm`.
      held = HeldFetchRealm::of(*fetch);
    }
    // Can fail only for a line the fast reader took while the general reader refused it or saw
    // another request, which is the disagreement this test looks for.
    ASSERT_NE(fetch, nullptr);
    EXPECT_EQ(held->realm_id(), fetch->realm_id);
    EXPECT_EQ(std::vector<std::string>(held->have().begin(), held->have().end()), fetch->have);
    // The views survive a move of the request.
    HeldFetchRealm moved = std::move(*held);
    // Views into characters stored inside the moved object itself would now point at the old one.
    // Short ids such as "x" matter here, since strings commonly keep those inside themselves.
    // `held` must not be read after the move.
    EXPECT_EQ(std::vector<std::string>(moved.have().begin(), moved.have().end()), fetch->have);
  }
}

}  // namespace
}  // namespace tessal_sync
