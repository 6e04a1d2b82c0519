#pragma once
// The per-user folders the program uses, named anew on every call (the user may
// move them while the program runs). Each gives texts::kUnknownPath when the
// system cannot name it. The application identifier is not part of these paths.
#include <filesystem>

#include "lib/result.h"

namespace lorvex {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // Base of the application data folder (data files live in <this>/<app id>).
  virtual Result<std::filesystem::path> roaming_app_data() const = 0;
  // Base of per-machine state: the log folder and the protection key.
  virtual Result<std::filesystem::path> local_app_data() const = 0;
  // The user's Downloads folder itself.
  virtual Result<std::filesystem::path> downloads() const = 0;
};

}  // namespace lorvex
