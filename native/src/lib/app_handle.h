#pragma once
// The running application as the commands see it: its identifier and the
// platform services. The host makes one for the life of the program; tests make
// one over fakes or temporary folders.
#include <map>
#include <memory>
#include <string>

#include "lib/platform/crypto.h"
#include "lib/platform/data_protection.h"
#include "lib/platform/files.h"
#include "lib/platform/known_folders.h"

namespace lorvex {

inline constexpr const char* kAppIdentifier = "com.lorvex.messenger";

// The file a received transfer's first chunk created in Downloads. Where the
// file system gives no full identity, the file is held open (`pin`) while the
// transfer lasts: a held file's number cannot go to a newer file.
struct ReceivedFile {
  std::string name;
  FileIdentity identity;
  std::shared_ptr<OpenFile> pin;
  std::uint64_t pinned_at = 0;  // which pin is the oldest
};

struct PlatformServices {
  std::unique_ptr<KnownFolders> folders;
  std::unique_ptr<Files> files;
  std::unique_ptr<DataProtection> protection;
  std::unique_ptr<Random> random;
  std::unique_ptr<Cipher> cipher;
};

class AppHandle {
 public:
  AppHandle(std::string app_identifier, PlatformServices services);
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  const std::string& app_identifier() const { return app_identifier_; }
  KnownFolders& folders() const { return *services_.folders; }
  Files& files() const { return *services_.files; }
  DataProtection& protection() const { return *services_.protection; }
  Random& random() const { return *services_.random; }
  Cipher& cipher() const { return *services_.cipher; }

  // The received-file writer's transfer table: transfer key -> the file the
  // transfer created in Downloads. Lives as long as the handle.
  std::map<std::string, ReceivedFile>& received_transfers() { return received_transfers_; }

  // Whether a save has swept the data folder for the leftovers of saves that an
  // earlier run's crash cut short: once a run serves.
  bool& data_folder_swept() { return data_folder_swept_; }

  // Numbers the writer's held files in the order they were held.
  std::uint64_t next_pin() { return ++pins_made_; }

 private:
  std::string app_identifier_;
  PlatformServices services_;
  std::map<std::string, ReceivedFile> received_transfers_;
  bool data_folder_swept_ = false;
  std::uint64_t pins_made_ = 0;
};

}  // namespace lorvex
