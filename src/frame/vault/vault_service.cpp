#include "frame/vault/vault_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "frame/vault/vault_secrets.h"
#include "lib/utils/digest.h"
#include "lib/utils/file.h"
#include "lib/utils/random.h"
#include "lib/vault/integrity_storage.h"
#include "lib/vault/storage.h"
#include "lib/vault/tlv_vault.h"

namespace tavix::vault {
namespace {

namespace fs = std::filesystem;

// Files of at most this size do not count as an identity.
constexpr uintmax_t kMinIdentitySize = 3;

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : (fs::path(dir) / name).string();
}

// The size of the file, or nothing when it cannot be examined.
std::optional<uintmax_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uintmax_t>(st.st_size);
}

// True when `name` is `base` + "." + digits (a file renamed aside).
bool IsRenamedAside(const std::string& name, const std::string& base) {
  if (!name.starts_with(base + ".")) return false;
  std::string_view rest = std::string_view(name).substr(base.size() + 1);
  return !rest.empty() && rest.find_first_not_of("0123456789-") == std::string_view::npos &&
         std::isdigit(static_cast<unsigned char>(rest.front()));
}

class VaultServiceImpl : public VaultService {
 public:
  VaultServiceImpl(log::LoggerPtr l, std::shared_ptr<props::AppProps> props,
                   std::string version_name)
      : l_(std::move(l)), props_(std::move(props)), version_name_(std::move(version_name)) {
    const std::string dir = props_->GetString("path.workspace");
    const std::string app = props_->GetString("app.name");
    uuid_path_ = JoinPath(dir, app + ".vlt.uuid");
    vlt_path_ = JoinPath(dir, app + ".vlt");
  }

  Status Init() {
    RemoveInterruptedWrites();
    auto secrets = ReadVaultSecrets(props_->GetString(kSecretsFileProperty));
    if (!secrets) {
      l_->Warnf("init vault failed {}", secrets.error());
      return Fail(secrets.error());
    }
    auto identity = InitAndReadUUID();
    if (!identity) {
      l_->Warnf("init uuid file failed {}", identity.error());
      return Fail(identity.error());
    }
    if (auto st = InitVault(DeriveFileKey(*identity, *secrets)); !st) {
      l_->Warnf("init vault failed {}", st.error());
      return st;
    }
    l_->Infof("init vault succeed");
    return Ok();
  }

  Result<std::string> GetLDBIV() override { return Get("ldb-iv"); }
  Result<std::string> GetLDBKey() override { return Get("ldb"); }
  Result<std::string> GetPQIV() override { return Get("pq-iv"); }
  Result<std::string> GetPQKey() override { return Get("pq"); }

 private:
  // The identity is part of the file key: beside an existing vault a missing
  // or damaged one is never replaced, since a new one could not open it.
  Result<std::string> InitAndReadUUID() {
    if (auto size = FileSize(uuid_path_); size && *size > kMinIdentitySize) {
      auto text = utils::ReadWholeFile(uuid_path_);
      if (!text) l_->Warnf("read {} failed {}", uuid_path_, text.error());
      return text;
    }
    std::error_code ec;
    if (fs::exists(vlt_path_, ec) || ec) {
      l_->Warnf(
          "the identity file {} is missing or damaged beside the vault {}: nothing is written; "
          "restore it from a backup, or remove both files to start with new keys",
          uuid_path_, vlt_path_);
      return Failf("vault identity {} is missing or damaged", uuid_path_);
    }
    l_->Infof("init uuid file");
    const std::string uuid = utils::NewUUID();
    if (uuid.empty()) return Fail("new id failed");
    const std::string identity = props_->GetString("app.name") + "-v" + version_name_ + "-" + uuid;
    if (auto st = WriteFileAtomic(uuid_path_, identity, 0400); !st) {
      l_->Warnf("write uuid to file failed {}", st.error());
      return Fail(st.error());
    }
    auto size = FileSize(uuid_path_);
    if (!size || *size < kMinIdentitySize) {
      l_->Warnf("write uuid failed, empty file");
      return Fail("write uuid failed");
    }
    auto back = utils::ReadWholeFile(uuid_path_);
    if (!back) {
      l_->Warnf("read {} failed {}", uuid_path_, back.error());
      return back;
    }
    if (*back != identity) {
      l_->Warnf("did not write uuid properly, no match");
      return Fail("uuid info did not write properly");
    }
    return identity;
  }

  // A vault that cannot be read, or whose body is damaged or cut short, fails
  // the start and is left as it is: giving it new keys would make everything
  // encrypted with the old ones unreadable. Only a missing file starts empty.
  Status InitVault(std::string file_key) {
    WarnIfRecreating();
    std::string mac_key = IntegrityKeyFor(file_key);
    auto checked = NewIntegrityVaultStorage(
        std::move(mac_key),
        NewAesVaultStorage(std::move(file_key), NewFileVaultStorage(vlt_path_)));
    const IntegrityVaultStorage* integrity = checked.get();
    vault_ = NewTLVVault(std::move(checked));
    Status st = vault_->Prepare();
    if (st && !integrity->LastReadWasChecked()) st = CheckUncheckedVault();
    if (!st) {
      l_->Warnf("prepare vault failed {}", st.error());
      l_->Warnf(
          "the vault file {} is left as it is: restore it from a backup, or remove it and "
          "its identity file to start with new keys",
          vlt_path_);
      return Fail(Error::Wrap(st.error(), "prepare vault failed"));
    }
    (void)Get("anything");
    return Ok();
  }

  // A vault from before the integrity entry reads as before, except that the
  // values of the known keys must be as this service makes them (32
  // lower-case hexadecimal characters) and that a body without any entry
  // (cut short after its header) is refused. It gains the entry with its next
  // commit.
  Status CheckUncheckedVault() {
    std::error_code ec;
    if (!fs::exists(vlt_path_, ec)) return Ok();
    auto keys = vault_->GetKeys();
    if (keys.empty()) return Fail("the vault body holds no entries: it was cut short");
    for (const auto& key : keys) {
      if (!IsKnownKey(key)) continue;
      auto value = vault_->Get(key);
      if (!value || !IsKeyValue(*value)) {
        return Failf("the vault value of {:?} is not 32 lower-case hexadecimal characters", key);
      }
    }
    return Ok();
  }

  static bool IsKnownKey(std::string_view key) {
    return key == "anything" || key == "ldb" || key == "ldb-iv" || key == "pq" || key == "pq-iv";
  }
  static bool IsKeyValue(std::string_view v) {
    return v.size() == 32 && v.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }

  // Removes what an interrupted atomic write of the vault or the identity
  // file left beside them ("<file>.tmp-XXXXXX"). The workspace lock is held,
  // so no other process is writing them.
  void RemoveInterruptedWrites() {
    std::error_code ec;
    const fs::path dir = fs::path(vlt_path_).parent_path();
    const std::string vlt_tmp = fs::path(vlt_path_).filename().string() + ".tmp-";
    const std::string uuid_tmp = fs::path(uuid_path_).filename().string() + ".tmp-";
    for (const auto& entry : fs::directory_iterator(dir.empty() ? "." : dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(vlt_tmp) && !name.starts_with(uuid_tmp)) continue;
      if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
      if (fs::remove(entry.path(), ec)) l_->Warnf("removed {} left by an interrupted write", name);
    }
  }

  // A new vault replacing one that was renamed aside cannot read what the old
  // keys encrypted: say so loudly.
  void WarnIfRecreating() {
    std::error_code ec;
    if (fs::exists(vlt_path_, ec)) return;
    const fs::path dir = fs::path(vlt_path_).parent_path();
    const std::string uuid_name = fs::path(uuid_path_).filename().string();
    const std::string vlt_name = fs::path(vlt_path_).filename().string();
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(dir.empty() ? "." : dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (IsRenamedAside(name, uuid_name) || IsRenamedAside(name, vlt_name)) aside.push_back(name);
    }
    if (aside.empty()) return;
    std::sort(aside.begin(), aside.end());
    l_->Warnf(
        "!!!!! creating a NEW vault while earlier vault files were renamed aside ({}): data "
        "encrypted with the old keys (encrypted database columns and settings) can NOT be "
        "read with the new keys !!!!!",
        fmt::join(aside, ", "));
  }

  // The value of `key`, created and committed on first use. The lock is held
  // from the read to the end of the commit, so a key gets one value only.
  Result<std::string> Get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto value = vault_->Get(key);
    if (value) return value;
    if (!value.error().Is(NotExits())) {
      l_->Warnf("Get {} failed {}", key, value.error());
      return value;
    }
    // A failed UUID would give the same value on every installation: refuse.
    const std::string uuid = utils::NewUUID();
    if (uuid.empty()) return Fail("new id failed");
    std::string fresh = utils::Md5String(uuid);
    (void)vault_->Set(key, fresh);
    l_->Infof("new vault commit: {}", key);
    if (auto st = vault_->Commit(); !st) {
      l_->Warnf("Commit {} failed {}", key, st.error());
      return Fail(st.error());
    }
    return fresh;
  }

  const log::LoggerPtr l_;
  const std::shared_ptr<props::AppProps> props_;
  const std::string version_name_;
  std::string uuid_path_;
  std::string vlt_path_;
  std::mutex mutex_;
  std::unique_ptr<Vault> vault_;  // guarded by mutex_ once Init has run
};

}  // namespace

Result<std::unique_ptr<VaultService>> NewVaultService(log::LoggerPtr logger,
                                                      std::shared_ptr<props::AppProps> props,
                                                      std::string version_name) {
  auto service = std::make_unique<VaultServiceImpl>(std::move(logger), std::move(props),
                                                    std::move(version_name));
  if (auto st = service->Init(); !st) return Fail(st.error());
  return service;
}

}  // namespace tavix::vault
