// The raw exports of tessal_wasm_bg.wasm, which only the script glue calls.
//
// Bytes cross the boundary through buffers the glue takes with tw_alloc and gives back with
// tw_free. Every call that answers leaves its answer in one result buffer (tw_result_ptr,
// tw_result_len) and returns kValue (the buffer holds the answer), kNothing (there is no answer)
// or kError (the buffer holds the error's message, its causes after it, joined by ": ").
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/errors.h"
#include "wasm/device.h"
#include "wasm/kept_view.h"
#include "wasm/realm_view.h"

#define TW_EXPORT(name) extern "C" __attribute__((export_name(name), visibility("default")))

namespace {

using tessal_core::Result;
using tessal_wasm::KeptView;
using tessal_wasm::RealmView;

enum Outcome : int { kValue = 0, kNothing = 1, kError = 2 };

using tessal_core::crypto::SecretString;

// The answer may be a secret (a device key, a realm key entry): it is held in a buffer that
// wipes itself when the next answer replaces it.
SecretString g_result;

void set_result(SecretString text) { g_result = std::move(text); }

int fail(const tessal_core::Error& error) {
  std::string text = error.message();
  for (const std::string& cause : error.causes()) text += ": " + cause;
  set_result(std::move(text));
  return kError;
}

int answer(Result<std::string> result) {
  if (!result.ok()) return fail(result.error());
  set_result(std::move(*result));
  return kValue;
}

int answer(Result<SecretString> result) {
  if (!result.ok()) return fail(result.error());
  set_result(std::move(*result));
  return kValue;
}

int answer(Result<std::optional<std::string>> result) {
  if (!result.ok()) return fail(result.error());
  if (!*result) {
    set_result({});
    return kNothing;
  }
  set_result(std::move(**result));
  return kValue;
}

std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

// Input buffers may hold secrets (a device key, a passphrase, a PRF output): they come from the
// wiping allocator, which wipes them as it frees them.
using InputAllocator = tessal_core::crypto::WipingAllocator<std::uint8_t>;

TW_EXPORT("tw_alloc") std::uint8_t* tw_alloc(std::size_t size) {
  // One byte at least, so that an empty input has a pointer of its own.
  return InputAllocator().allocate(size == 0 ? 1 : size);
}

TW_EXPORT("tw_free") void tw_free(std::uint8_t* data, std::size_t size) {
  if (data == nullptr) return;
  InputAllocator().deallocate(data, size == 0 ? 1 : size);
}

TW_EXPORT("tw_result_ptr") const char* tw_result_ptr() { return g_result.data(); }
TW_EXPORT("tw_result_len") std::size_t tw_result_len() { return g_result.size(); }
// Wipes the result once the glue has read it.
TW_EXPORT("tw_result_clear") void tw_result_clear() { set_result({}); }

TW_EXPORT("tw_device_generate") int tw_device_generate() {
  return answer(tessal_wasm::device_generate());
}

TW_EXPORT("tw_secret_public_key")
int tw_secret_public_key(const std::uint8_t* secret, std::size_t secret_len) {
  return answer(tessal_wasm::secret_public_key(text(secret, secret_len)));
}

TW_EXPORT("tw_unwrap_grant")
int tw_unwrap_grant(const std::uint8_t* blob, std::size_t blob_len, const std::uint8_t* secret,
                    std::size_t secret_len) {
  return answer(tessal_wasm::unwrap_grant(text(blob, blob_len), text(secret, secret_len)));
}

TW_EXPORT("tw_wrap_secret_prf")
int tw_wrap_secret_prf(const std::uint8_t* secret, std::size_t secret_len, const std::uint8_t* prf,
                       std::size_t prf_len) {
  return answer(tessal_wasm::wrap_secret_prf(text(secret, secret_len), {prf, prf_len}));
}

TW_EXPORT("tw_unwrap_secret_prf")
int tw_unwrap_secret_prf(const std::uint8_t* blob, std::size_t blob_len, const std::uint8_t* prf,
                         std::size_t prf_len) {
  return answer(tessal_wasm::unwrap_secret_prf(text(blob, blob_len), {prf, prf_len}));
}

TW_EXPORT("tw_wrap_secret_passphrase")
int tw_wrap_secret_passphrase(const std::uint8_t* secret, std::size_t secret_len,
                              const std::uint8_t* passphrase, std::size_t passphrase_len) {
  return answer(tessal_wasm::wrap_secret_passphrase(text(secret, secret_len),
                                                    text(passphrase, passphrase_len)));
}

TW_EXPORT("tw_unwrap_secret_passphrase")
int tw_unwrap_secret_passphrase(const std::uint8_t* blob, std::size_t blob_len,
                                const std::uint8_t* passphrase, std::size_t passphrase_len) {
  return answer(tessal_wasm::unwrap_secret_passphrase(text(blob, blob_len),
                                                      text(passphrase, passphrase_len)));
}

// A text of `size` bytes for the glue to fill, so that a realm's records (the largest input by
// far) are written into module memory once and never copied.
TW_EXPORT("tw_text_new") std::string* tw_text_new(std::size_t size) {
  return new std::string(size, '\0');
}
TW_EXPORT("tw_text_data") char* tw_text_data(std::string* text) { return text->data(); }
TW_EXPORT("tw_text_free") void tw_text_free(std::string* text) { delete text; }
// Shortens a text to the `size` bytes the glue wrote.
TW_EXPORT("tw_text_truncate") void tw_text_truncate(std::string* text, std::size_t size) {
  text->resize(size);
}

// Takes the records text over. `parts` is the frames of what the workers found over parts of the
// records (tw_digest_part's answers; see RealmView::open), or empty; `sealed` non-zero leaves the
// changes for tw_view_open_more (2: the records are the newest lines of a realm checked whole
// before, whose parents are not looked for). Answers the view, or null with the error in the result
// buffer.
TW_EXPORT("tw_view_open")
RealmView* tw_view_open(std::string* records, const std::uint8_t* entry, std::size_t entry_len,
                        const std::uint8_t* manifest, std::size_t manifest_len,
                        const std::uint8_t* parts, std::size_t parts_len, int sealed) {
  std::unique_ptr<std::string> owned(records);
  auto view = RealmView::open(std::move(*owned), text(entry, entry_len),
                              text(manifest, manifest_len), text(parts, parts_len),
                              sealed == 2   ? RealmView::Changes::kFront
                              : sealed != 0 ? RealmView::Changes::kSealed
                                            : RealmView::Changes::kOpened);
  if (!view.ok()) {
    fail(view.error());
    return nullptr;
  }
  return new RealmView(std::move(*view));
}

// Takes a text of record lines over (a part of a realm's records, in a worker) and answers its
// digest for the open (bytes, empty when some line fails a check).
TW_EXPORT("tw_digest_part")
int tw_digest_part(std::string* records, const std::uint8_t* realm_id, std::size_t realm_id_len) {
  std::unique_ptr<std::string> owned(records);
  set_result(tessal_wasm::digest_part(*owned, text(realm_id, realm_id_len)));
  return kValue;
}

TW_EXPORT("tw_view_overview") int tw_view_overview(const RealmView* view) {
  return answer(view->overview());
}

TW_EXPORT("tw_view_summary") int tw_view_summary(const RealmView* view) {
  return answer(view->summary());
}

// A page of one of the view's lists: 0 the changes, 1 the files, 2 the review records.
TW_EXPORT("tw_view_page")
int tw_view_page(const RealmView* view, int list, std::size_t first, std::size_t count) {
  switch (list) {
    case 0:
      return answer(view->changes(first, count));
    case 1:
      return answer(view->files(first, count));
    default:
      return answer(view->reviews(first, count));
  }
}

// Opens up to `count` more sealed changes: kValue once every change is open, kNothing while some
// are still sealed, kError with the change that does not open.
TW_EXPORT("tw_view_open_more") int tw_view_open_more(RealmView* view, std::size_t count) {
  auto opened = view->open_more(count);
  if (!opened.ok()) return fail(opened.error());
  return *opened ? kValue : kNothing;
}

TW_EXPORT("tw_view_checked_ahead") std::size_t tw_view_checked_ahead(const RealmView* view) {
  return view->checked_ahead();
}

TW_EXPORT("tw_view_file")
int tw_view_file(const RealmView* view, const std::uint8_t* path, std::size_t path_len) {
  return answer(view->file(text(path, path_len)));
}

TW_EXPORT("tw_view_content")
int tw_view_content(const RealmView* view, const std::uint8_t* id, std::size_t id_len) {
  return answer(view->content(text(id, id_len)));
}

TW_EXPORT("tw_view_check_push_log")
int tw_view_check_push_log(const RealmView* view, const std::uint8_t* log, std::size_t log_len,
                           int any_push) {
  return answer(view->check_push_log(text(log, log_len), any_push != 0));
}

TW_EXPORT("tw_view_free") void tw_view_free(RealmView* view) { delete view; }

// The state a whole view keeps for a later visit (bytes), `newest_entry` the push log's newest
// entry it matched; kError when the view cannot be kept so.
TW_EXPORT("tw_view_keep")
int tw_view_keep(const RealmView* view, const std::uint8_t* newest_entry, std::size_t entry_len) {
  return answer(KeptView::keep(*view, text(newest_entry, entry_len)));
}

// A kept state extended by the records from its last line on and the push log's entries from
// the kept one on, both texts taken over; null with the error in the result buffer when it is
// refused or not usable.
TW_EXPORT("tw_kept_extend")
KeptView* tw_kept_extend(std::string* state, const std::uint8_t* entry, std::size_t entry_len,
                         const std::uint8_t* manifest, std::size_t manifest_len,
                         std::string* records, const std::uint8_t* log, std::size_t log_len) {
  std::unique_ptr<std::string> owned_state(state);
  std::unique_ptr<std::string> owned(records);
  auto view = KeptView::extend(std::move(*owned_state), text(entry, entry_len),
                               text(manifest, manifest_len), *owned, text(log, log_len));
  if (!view.ok()) {
    fail(view.error());
    return nullptr;
  }
  return new KeptView(std::move(*view));
}

TW_EXPORT("tw_kept_keep") int tw_kept_keep(const KeptView* view) { return answer(view->keep()); }

TW_EXPORT("tw_kept_summary") int tw_kept_summary(const KeptView* view) {
  return answer(view->summary());
}

// A page of the changes (0), the files (1) or the review records (2).
TW_EXPORT("tw_kept_page")
int tw_kept_page(const KeptView* view, int list, std::size_t first, std::size_t count) {
  switch (list) {
    case 0:
      return answer(view->changes(first, count));
    case 1:
      return answer(view->files(first, count));
    default:
      return answer(view->reviews(first, count));
  }
}

TW_EXPORT("tw_kept_last_line") std::size_t tw_kept_last_line(const KeptView* view) {
  return view->last_line_length();
}

TW_EXPORT("tw_kept_free") void tw_kept_free(KeptView* view) { delete view; }
