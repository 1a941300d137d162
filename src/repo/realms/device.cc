// The device identity: creating it with split custody, loading it back, identity files, removal
// and the marker that switches automatic enrolment off.
#include "repo/realms/device.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/crypto/base64.h"
#include "core/crypto/clock.h"
#include "core/crypto/seal.h"
#include "core/json/text.h"
#include "core_aliases.h"
#include "crypto/age_wrappers.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/secret_store.h"

namespace txq::repo::device {

using tessal_core::model::CustodyClass;

namespace {

std::optional<fs::path> identity_file_env() {
  const char* path = ::getenv("TXQ_DEVICE_IDENTITY_FILE");
  if (path == nullptr) return std::nullopt;
  return fs::path(path);
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Writes bytes to a file that must not exist yet, created with mode 0600. On a failure after
// the creation the file is removed again.
Status write_new_secret_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Created by someone else since the caller looked.
    return Error(ErrorCode::Conflict,
                 path.string() + " already exists; refusing to overwrite an identity");
  }
  if (fd < 0) return platform::file_error(platform::FileOp::kWrite, path, errno);
  platform::UniqueFd owned(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::unlink(path.c_str());
      return platform::file_error(platform::FileOp::kWrite, path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return platform::file_error(platform::FileOp::kWrite, path, err);
  }
  return {};
}

const std::string_view kUsageCreate =
    "TXQ_DEVICE_IDENTITY_FILE is set; the device identity is the file it names, nothing to create";
const std::string_view kUsageRemove =
    "TXQ_DEVICE_IDENTITY_FILE is set; unset it (and guard that file) instead of txq device remove";

}  // namespace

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

Result<crypto::SymmetricKey> decode_wrapping_key(std::string_view text) {
  Result<crypto::Bytes> bytes = crypto::decode(text);
  if (!bytes.ok()) return std::move(bytes).error();
  if (bytes->size() != crypto::SymmetricKey::size()) {
    platform::wipe(bytes->data(), bytes->size());
    return Error("stored device wrapping key has the wrong length");
  }
  crypto::SymmetricKey key(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  platform::wipe(bytes->data(), bytes->size());
  return key;
}

bool exists(const fs::path& store) {
  if (identity_file_env()) return true;
  return path_exists(store / kDeviceFileName);
}

Result<ParsedIdentityFile> parse_identity_file(const fs::path& path) {
  Result<std::string> read = platform::read_file(path);
  if (!read.ok()) {
    return std::move(read).error().context("failed to read device identity file " + path.string());
  }
  std::string text = std::move(read).value();
  struct Wipe {
    std::string& s;
    ~Wipe() { platform::wipe(s); }
  } wipe{text};

  std::vector<std::string_view> lines;
  std::string_view rest(text);
  for (;;) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(tessal_core::json::trim_white_space(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  CustodyClass custody_class = CustodyClass::ServerCustody;
  constexpr std::string_view kCustodyPrefix = "# custody:";
  for (std::string_view line : lines) {
    if (line.size() < kCustodyPrefix.size() || !line.starts_with(kCustodyPrefix)) continue;
    const std::string_view name =
        tessal_core::json::trim_white_space(line.substr(kCustodyPrefix.size()));
    std::optional<CustodyClass> parsed = CustodyClass::parse(name);
    if (!parsed) {
      return Error("device identity file " + path.string() + " declares unknown custody class " +
                   tessal_core::json::debug_quote(name));
    }
    custody_class = *parsed;
  }
  for (std::string_view line : lines) {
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
  if (std::optional<fs::path> file = identity_file_env()) {
    ParsedIdentityFile parsed = TRY(parse_identity_file(*file));
    return DeviceIdentity::from_identity(std::move(parsed.identity), kEnvFileCustody,
                                         parsed.custody_class, std::nullopt);
  }
  const fs::path path = store / kDeviceFileName;
  if (!path_exists(path)) return std::optional<DeviceIdentity>();
  const std::string text = TRY(platform::read_file(path));
  Result<DeviceFile> parsed = tessal_core::json::from_str<DeviceFile>(text);
  if (!parsed.ok()) {
    return std::move(parsed).error().context(path.string() + " is not a device identity file");
  }
  const DeviceFile& file = *parsed;
  if (file.format != 1) {
    return Error(ErrorCode::Unsupported, "device identity format " + std::to_string(file.format) +
                                             " is newer than this binary understands");
  }
  std::optional<std::string> stored =
      passphrase::secret_lookup(passphrase::kDeviceKeyService, keyring_key(store));
  if (!stored) {
    return Error(ErrorCode::Locked,
                 "the device identity file exists but its wrapping key is missing from the " +
                     std::string(passphrase::store_kind()) +
                     " credential store; remove and re-enroll the device identity, or unlock "
                     "with an SSH identity");
  }
  Result<crypto::SymmetricKey> key = decode_wrapping_key(*stored);
  platform::wipe(*stored);
  if (!key.ok()) return std::move(key).error();

  Result<crypto::Bytes> opened =
      crypto::decrypt(key->span(), kSealAad, file.nonce, file.ciphertext);
  if (!opened.ok()) {
    return std::move(opened).error().context(
        "failed to unwrap the device identity with the stored wrapping key");
  }
  std::string secret(opened->begin(), opened->end());
  platform::wipe(opened->data(), opened->size());
  struct Wipe {
    std::string& s;
    ~Wipe() { platform::wipe(s); }
  } wipe{secret};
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
  if (device.public_key != file.public_key) {
    return Error("device identity file public key does not match the unwrapped identity");
  }
  return std::optional<DeviceIdentity>(std::move(device));
}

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
  if (path_exists(path)) return Error(ErrorCode::Conflict, std::string(kExists));

  txq::crypto::X25519Identity identity = txq::crypto::X25519Identity::generate();
  const crypto::SymmetricKey key = crypto::random_key();
  std::string secret = identity.text();
  Result<crypto::SealedText> sealed = crypto::encrypt(key.span(), kSealAad, secret);
  platform::wipe(secret);
  if (!sealed.ok()) return std::move(sealed).error();

  DeviceFile file;
  file.public_key = identity.recipient().text();
  file.nonce = sealed->nonce;
  file.ciphertext = sealed->ciphertext;
  file.created_at = crypto::now_unix();
  const std::string text = TRY(tessal_core::json::to_pretty(file));

  // The file is claimed before the wrapping key is stored: a second process creating at the same
  // moment fails here instead of replacing the stored key under the first one's file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Error(ErrorCode::Conflict, std::string(kExists));
    return platform::file_error(platform::FileOp::kWrite, path, errno);
  }
  platform::UniqueFd claimed(fd);
  std::string encoded = crypto::encode(key.span());
  Status stored =
      passphrase::secret_store(passphrase::kDeviceKeyService, keyring_key(store), encoded);
  platform::wipe(encoded);
  if (!stored.ok()) {
    ::unlink(path.c_str());
    return std::move(stored).error();
  }
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return platform::file_error(platform::FileOp::kWrite, path, err);
  }
  return DeviceIdentity::from_identity(std::move(identity), kSplitCustody,
                                       CustodyClass::LocalDevice, file.created_at);
}

Result<Removed> remove(const fs::path& store) {
  if (identity_file_env()) return Error(ErrorCode::Usage, std::string(kUsageRemove));
  Removed removed;
  const fs::path path = store / kDeviceFileName;
  if (path_exists(path)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return platform::file_error(platform::FileOp::kRemove, path, errno);
    }
    removed.file_removed = true;
  }
  removed.wrapping_key_removed =
      TRY(passphrase::secret_forget(passphrase::kDeviceKeyService, keyring_key(store)));
  const fs::path marker = store / kDisabledMarkerName;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return platform::file_error(platform::FileOp::kWrite, marker, errno);
  ::close(fd);
  return removed;
}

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

bool enrollment_disabled(const fs::path& store) {
  if (const char* value = ::getenv("TXQ_DEVICE_AUTOENROLL");
      value != nullptr && std::string_view(value) == "0") {
    return true;
  }
  return path_exists(store / kDisabledMarkerName);
}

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
  if (::lstat(target.c_str(), &st) == 0) {
    return Error(ErrorCode::Conflict,
                 target.string() + " already exists; refusing to overwrite an identity");
  }
  txq::crypto::X25519Identity identity = txq::crypto::X25519Identity::generate();
  std::string public_key = identity.recipient().text();
  std::string secret = identity.text();
  std::string text =
      "# txq device identity (TXQ_DEVICE_IDENTITY_FILE)\n# public key: " + public_key +
      "\n# custody: " + std::string(custody_class.text()) + "\n" + secret + "\n";
  platform::wipe(secret);
  Status written = write_new_secret_file(target, text);
  platform::wipe(text);
  if (!written.ok()) return std::move(written).error();
  return public_key;
}

}  // namespace txq::repo::device
