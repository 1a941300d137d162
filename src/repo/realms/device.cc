// The device identity: creating it with split custody, loading it back, identity files, removal
// and the marker that switches automatic enrolment off.
#include "repo/realms/device.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/crypto/base64.h"
#include "core/crypto/bytes.h"
#include "core/crypto/clock.h"
#include "core/crypto/seal.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core_aliases.h"
#include "crypto/age_wrappers.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/secret_store.h"

namespace txq::repo::device {

using tessal_core::model::CustodyClass;

namespace {

// A variable that is set but has no text still gives a path here, so it counts as set for every
// caller; only an unset variable leads on to the store's own `device.json`.
std::optional<fs::path> identity_file_env() {
  const char* path = ::getenv("TXQ_DEVICE_IDENTITY_FILE");
  if (path == nullptr) return std::nullopt;
  return fs::path(path);
}

// Any failure of stat reads as absent. Links are followed, so a dangling symlink gives false
// although its name is taken. A false answer therefore does not prove that the name is free; the
// link step in publish_new_file decides that.
bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Writes bytes as a new owner-only file at path, which must not exist. The bytes are written and
// flushed in an unnamed file that is then linked in place, so that a kill leaves either no file
// or the whole one, never a part of a secret. Where unnamed files are not offered, a named
// temporary sibling stands in and is linked the same way.
Status publish_new_file(const fs::path& path, std::string_view bytes) {
  // A bare name such as `ci.identity` has no parent path, so the current directory stands in. The
  // temporary file has to be made in the target's own directory because a hard link cannot cross
  // file systems.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto exists = [&] {
    return Error(ErrorCode::Conflict,
                 path.string() + " already exists; refusing to overwrite an identity");
  };
  std::optional<fs::path> temporary;
  // The mode is given at open, so the secret is at no moment readable by others. Any failure here,
  // not just missing support, falls through to the named sibling; if that open fails too, its
  // errno is the one reported.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    temporary = TRY(platform::temp_sibling(path));
    fd = ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return platform::file_error(platform::FileOp::kWrite, path, errno);
  }
  // Closes the descriptor on every return below. For an unnamed file that was never linked, this
  // close is also what makes its contents disappear.
  platform::UniqueFd owned(fd);
  // The error number comes in as an argument, so it is read before unlink can overwrite errno.
  auto fail = [&](int err) -> Status {
    if (temporary) ::unlink(temporary->c_str());
    return platform::file_error(platform::FileOp::kWrite, path, err);
  };
  // write_all reports a Status of its own, not an errno, so the path is added to it as context
  // instead of going through fail.
  if (Status written = platform::write_all(fd, bytes); !written.ok()) {
    if (temporary) ::unlink(temporary->c_str());
    return std::move(written).error().context(
        platform::file_error_text(platform::FileOp::kWrite, path));
  }
  // The bytes must reach the disk before the name exists. Linking first would let a crash leave a
  // name that points at a partial secret.
  if (::fsync(fd) != 0) return fail(errno);
  int linked = 0;
  if (temporary) {
    // link fails with EEXIST when the name is taken, where a rename would silently replace the
    // identity already there.
    linked = ::link(temporary->c_str(), path.c_str());
  } else {
    // An unnamed file has no path of its own, so it is reached through its /proc entry.
    // AT_SYMLINK_FOLLOW makes linkat link the open file behind that entry; without the flag it
    // would try to link the /proc symlink itself.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  }
  // Saved before the unlink below, which may change errno. The temporary name is dropped on
  // success as well, since the contents then live on under the target name.
  const int err = linked == 0 ? 0 : errno;
  if (temporary) ::unlink(temporary->c_str());
  if (err == EEXIST) return exists();
  if (err != 0) return platform::file_error(platform::FileOp::kWrite, path, err);
  (void)platform::sync_dir(dir);
  // Success means that the link was made. The result of the directory sync is dropped, because an
  // error at this point would report a failure for a file that is already in place.
  return {};
}

// Holds the store directory's own lock while a device identity is created: two processes must
// not both store a wrapping key under the one account the store's identity uses.
class CreationLock {
 public:
  // The lock is taken on the directory itself, so no lock file is left behind, but the directory
  // must already exist. The call blocks until the current holder lets go.
  static Result<CreationLock> take(const fs::path& store) {
    platform::UniqueFd fd(::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return platform::file_error(platform::FileOp::kLock, store, errno);
    // A signal can interrupt the wait; only that case tries again.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return platform::file_error(platform::FileOp::kLock, store, errno);
    }
    return CreationLock(std::move(fd));
  }

 private:
  explicit CreationLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;  // closing it releases the lock
};

const std::string_view kUsageCreate =
    "TXQ_DEVICE_IDENTITY_FILE is set; the device identity is the file it names, nothing to create";
const std::string_view kUsageRemove =
    "TXQ_DEVICE_IDENTITY_FILE is set; unset it (and guard that file) instead of txq device remove";

}  // namespace

// The public key and the recipient id are derived from the secret key, not taken from the caller,
// which is what lets load compare the result with the file. They are read before the identity is
// moved into the shared pointer.
DeviceIdentity DeviceIdentity::from_identity(txq::crypto::X25519Identity identity,
                                             std::string_view custody, CustodyClass custody_class,
                                             std::optional<std::int64_t> created_at) {
  DeviceIdentity device;
  device.public_key = identity.recipient().text();
  device.recipient_id = txq::crypto::device_recipient_id(device.public_key);
  device.identity = std::make_shared<txq::crypto::X25519Identity>(std::move(identity));
  device.custody = std::string(custody);
  device.custody_class = custody_class;
  device.created_at = created_at;
  return device;
}

std::string keyring_key(const fs::path& store) { return passphrase::store_key(store); }

// The length check has to come before the fixed 32-byte span, which would otherwise reach past a
// shorter buffer. For example, `AAAA` decodes to 3 bytes and is refused.
Result<crypto::SymmetricKey> decode_wrapping_key(std::string_view text) {
  const crypto::SecretBytes bytes = TRY(crypto::decode_secret(text));
  if (bytes.size() != crypto::SymmetricKey::size()) {
    return Error("stored device wrapping key has the wrong length");
  }
  return crypto::SymmetricKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// Says nothing about whether load would succeed: a damaged `device.json`, or one whose wrapping
// key is gone, still counts.
bool exists(const fs::path& store) {
  if (identity_file_env()) return true;
  return path_exists(store / kDeviceFileName);
}

// Goes over the lines twice, first for the custody class and then for the key, so a custody line
// written below the key still applies.
Result<ParsedIdentityFile> parse_identity_file(const fs::path& path) {
  Result<std::string> read = platform::read_file(path);
  if (!read.ok()) {
    return std::move(read).error().context("failed to read device identity file " + path.string());
  }
  // The lines collected below are views into this text, so it has to outlive both passes.
  const crypto::SecretString text(std::move(read).value());

  std::vector<std::string_view> lines;
  std::string_view rest = text.view();
  // Splits at each newline and drops one carriage return before trimming. For example, "a\r\nb\n"
  // gives "a", "b" and a last empty line, which the key pass skips.
  for (;;) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(tessal_core::json::trim_white_space(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  // The class of a file that has no custody line.
  CustodyClass custody_class = CustodyClass::ServerCustody;
  constexpr std::string_view kCustodyPrefix = "# custody:";
  for (std::string_view line : lines) {
    // The prefix must match exactly after trimming: `# custody:   unknown` names `unknown`, while
    // `#custody: unknown` is a plain comment.
    if (line.size() < kCustodyPrefix.size() || !line.starts_with(kCustodyPrefix)) continue;
    const std::string_view name =
        tessal_core::json::trim_white_space(line.substr(kCustodyPrefix.size()));
    std::optional<CustodyClass> parsed = CustodyClass::parse(name);
    if (!parsed) {
      return Error("device identity file " + path.string() + " declares unknown custody class " +
                   tessal_core::json::debug_quote(name));
    }
    // The loop goes on, so the last custody line wins. An unknown name on an earlier line still
    // fails the whole file.
    custody_class = *parsed;
  }
  for (std::string_view line : lines) {
    // The first line that is neither empty nor a comment has to be the key. A bad one ends the
    // parse instead of trying the next line, and whatever follows a good one is not looked at.
    if (line.empty() || line.starts_with('#')) continue;
    Result<txq::crypto::X25519Identity> identity = txq::crypto::X25519Identity::parse(line);
    if (!identity.ok()) {
      return Error("invalid device identity in " + path.string() + ": " +
                   identity.error().message());
    }
    return ParsedIdentityFile{std::move(identity).value(), custody_class};
  }
  return Error("device identity file " + path.string() + " is empty");
}

Result<std::optional<DeviceIdentity>> load(const fs::path& store) {
  // With an identity file named, neither `device.json` nor the secret store is consulted, and the
  // creation time stays unknown because the parsed file carries none.
  if (std::optional<fs::path> file = identity_file_env()) {
    ParsedIdentityFile parsed = TRY(parse_identity_file(*file));
    return DeviceIdentity::from_identity(std::move(parsed.identity), kEnvFileCustody,
                                         parsed.custody_class, std::nullopt);
  }
  const fs::path path = store / kDeviceFileName;
  // Having no identity is a normal answer, not an error: the result is ok and holds nothing.
  if (!path_exists(path)) return std::optional<DeviceIdentity>();
  const std::string text = TRY(platform::read_file(path));
  Result<DeviceFile> parsed = tessal_core::json::from_str<DeviceFile>(text);
  if (!parsed.ok()) {
    return std::move(parsed).error().context(path.string() + " is not a device identity file");
  }
  const DeviceFile& file = *parsed;
  // Checked before the secret store is asked, so a file of another format is refused even while
  // that store is locked.
  if (file.format != 1) {
    return Error(ErrorCode::Unsupported, "device identity format " + std::to_string(file.format) +
                                             " is newer than this binary understands");
  }
  // The checked lookup keeps two cases apart that need different remedies. A failed result means
  // the store did not answer and unlocking it may help; an ok but empty one means the key is gone
  // and the device has to be enrolled again.
  Result<std::optional<crypto::SecretString>> looked_up =
      passphrase::secret_lookup_checked(passphrase::kDeviceKeyService, keyring_key(store));
  if (!looked_up.ok()) {
    return std::move(looked_up).error().context(
        ErrorCode::Locked, "the device identity's wrapping key could not be read: the " +
                               std::string(passphrase::store_kind()) +
                               " credential store did not answer; unlock or start it and try "
                               "again, or unlock with an SSH identity");
  }
  const std::optional<crypto::SecretString> stored = std::move(looked_up).value();
  if (!stored) {
    return Error(ErrorCode::Locked,
                 "the device identity file exists but its wrapping key is missing from the " +
                     std::string(passphrase::store_kind()) +
                     " credential store; remove and re-enroll the device identity, or unlock "
                     "with an SSH identity");
  }
  const crypto::SymmetricKey key = TRY(decode_wrapping_key(*stored));

  // kSealAad must be the same value that create sealed with, or decryption fails just as it does
  // for a wrong key or an edited ciphertext.
  Result<crypto::SecretBytes> opened =
      crypto::decrypt_secret(key.span(), kSealAad, file.nonce, file.ciphertext);
  if (!opened.ok()) {
    return std::move(opened).error().context(
        "failed to unwrap the device identity with the stored wrapping key");
  }
  const std::string_view secret = opened->text();
  if (!tessal_core::json::is_valid_utf8(secret)) {
    return Error("invalid UTF-8 in the unwrapped secret")
        .context("unwrapped device identity is invalid");
  }
  Result<txq::crypto::X25519Identity> identity =
      txq::crypto::X25519Identity::parse(tessal_core::json::trim_white_space(secret));
  if (!identity.ok()) {
    return Error("unwrapped device identity is invalid: " + identity.error().message());
  }
  DeviceIdentity device = DeviceIdentity::from_identity(std::move(identity).value(), kSplitCustody,
                                                        CustodyClass::LocalDevice, file.created_at);
  // The public key stands in the file outside the sealed text, so decryption does not notice a
  // change to it. recipient_id_on_disk relies on that field alone; this comparison keeps a
  // mismatched file from loading.
  if (device.public_key != file.public_key) {
    return Error("device identity file public key does not match the unwrapped identity");
  }
  return std::optional<DeviceIdentity>(std::move(device));
}

// Folds "no identity" and "cannot be used" into one empty answer; a caller that needs the reason
// has to use load.
std::optional<DeviceIdentity> load_quiet(const fs::path& store) {
  Result<std::optional<DeviceIdentity>> loaded = load(store);
  if (!loaded.ok()) return std::nullopt;
  return std::move(loaded).value();
}

Result<DeviceIdentity> create(const fs::path& store) {
  if (identity_file_env()) return Error(ErrorCode::Usage, std::string(kUsageCreate));
  const fs::path path = store / kDeviceFileName;
  const std::string_view kExists =
      "a device identity already exists; `txq device remove` first if you mean to replace it";
  // Taken before the existence check and held until return. Otherwise two processes could both
  // pass the check, and the second would overwrite the first one's wrapping key, leaving a
  // `device.json` that nothing can open.
  CreationLock creating = TRY(CreationLock::take(store));
  if (path_exists(path)) return Error(ErrorCode::Conflict, std::string(kExists));

  txq::crypto::X25519Identity identity = txq::crypto::X25519Identity::generate();
  const crypto::SymmetricKey key = crypto::random_key();
  Result<crypto::SealedText> sealed = crypto::encrypt(key.span(), kSealAad, identity.text());
  if (!sealed.ok()) return std::move(sealed).error();

  DeviceFile file;
  file.public_key = identity.recipient().text();
  file.nonce = sealed->nonce;
  file.ciphertext = sealed->ciphertext;
  file.created_at = crypto::now_unix();
  // Serialised before the secret store is touched, so a failure here changes nothing.
  const std::string text = TRY(tessal_core::json::to_pretty(file));

  // The wrapping key is stored first and the file claimed after it: a kill in between leaves a
  // key nobody uses (the next creation replaces it), never a file whose key is missing.
  TRY(passphrase::secret_store(passphrase::kDeviceKeyService, keyring_key(store),
                               crypto::encode_secret(key.span())));
  if (Status published = publish_new_file(path, text); !published.ok()) {
    // Possible even under the lock, for instance when the name is a dangling symlink, which
    // path_exists reports as absent. The caller gets the same message as from the early check.
    if (error_code(published.error()) == ErrorCode::Conflict) {
      return Error(ErrorCode::Conflict, std::string(kExists));
    }
    return std::move(published).error();
  }
  return DeviceIdentity::from_identity(std::move(identity), kSplitCustody,
                                       CustodyClass::LocalDevice, file.created_at);
}

Result<Removed> remove(const fs::path& store) {
  if (identity_file_env()) return Error(ErrorCode::Usage, std::string(kUsageRemove));
  Removed removed;
  const fs::path path = store / kDeviceFileName;
  // The key goes first: when the secret store refuses, nothing is removed. A file left without
  // its key (a kill in between) reads as an identity whose key is missing; removing again ends it.
  removed.wrapping_key_removed =
      TRY(passphrase::secret_forget(passphrase::kDeviceKeyService, keyring_key(store)));
  if (path_exists(path)) {
    // ENOENT means that the file went away after the check, which is the wanted outcome, so it is
    // counted as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return platform::file_error(platform::FileOp::kRemove, path, errno);
    }
    removed.file_removed = true;
  }
  const fs::path marker = store / kDisabledMarkerName;
  // Written even when there was nothing to delete, so removal also serves to switch enrolment off
  // beforehand. Its existence is the whole message and it holds no secret, hence the ordinary
  // mode.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return platform::file_error(platform::FileOp::kWrite, marker, errno);
  ::close(fd);
  return removed;
}

// Works from the plain public key in `device.json`, without checking the format or whether the
// sealed secret matches, so it can name an identity that load refuses.
std::optional<std::string> recipient_id_on_disk(const fs::path& store) {
  if (std::optional<fs::path> file = identity_file_env()) {
    Result<ParsedIdentityFile> parsed = parse_identity_file(*file);
    if (!parsed.ok()) return std::nullopt;
    return txq::crypto::device_recipient_id(parsed->identity.recipient().text());
  }
  Result<std::string> text = platform::read_file(store / kDeviceFileName);
  if (!text.ok()) return std::nullopt;
  Result<DeviceFile> parsed = tessal_core::json::from_str<DeviceFile>(*text);
  if (!parsed.ok()) return std::nullopt;
  return txq::crypto::device_recipient_id(parsed->public_key);
}

// The variable can only switch enrolment off. Any other value, `1` included, leaves the decision
// to the marker file.
bool enrollment_disabled(const fs::path& store) {
  if (const char* value = ::getenv("TXQ_DEVICE_AUTOENROLL");
      value != nullptr && std::string_view(value) == "0") {
    return true;
  }
  return path_exists(store / kDisabledMarkerName);
}

// A missing marker is success, also when it vanishes between the check and the unlink, so repeated
// calls do no harm.
Status clear_disabled(const fs::path& store) {
  const fs::path marker = store / kDisabledMarkerName;
  if (!path_exists(marker)) return {};
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return platform::file_error(platform::FileOp::kRemove, marker, errno);
  }
  return {};
}

Result<std::string> keygen(const fs::path& target, CustodyClass custody_class) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as taken. This is an early answer
  // before a key is generated; a path that appears later is still refused by publish_new_file.
  if (::lstat(target.c_str(), &st) == 0) {
    return Error(ErrorCode::Conflict,
                 target.string() + " already exists; refusing to overwrite an identity");
  }
  txq::crypto::X25519Identity identity = txq::crypto::X25519Identity::generate();
  std::string public_key = identity.recipient().text();
  // parse_identity_file skips the first two lines as comments and reads the third back, so the
  // class name has to be one that CustodyClass::parse accepts. The secret key is appended to the
  // SecretString directly, so no plain string here holds it.
  crypto::SecretString text(
      "# txq device identity (TXQ_DEVICE_IDENTITY_FILE)\n# public key: " + public_key +
      "\n# custody: " + std::string(custody_class.text()) + "\n");
  text.append(identity.text());
  text.append("\n");
  TRY(publish_new_file(target, text));
  return public_key;
}

}  // namespace txq::repo::device
