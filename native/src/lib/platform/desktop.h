#pragma once
// What a click on a received file may have the desktop do. Which of the two it
// does is the core's rule (lib/dangerous_file_types.h); each system only carries
// it out.
#include <filesystem>

namespace lorvex {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The file's type's default handler; false when it could not be started.
  virtual bool open(const std::filesystem::path& file) = 0;
  // The file's folder, with the file selected where the desktop can; false
  // when nothing could be started.
  virtual bool show_in_folder(const std::filesystem::path& file) = 0;
};

// The desktop of the system the program runs on.
Desktop& system_desktop();

// A received file of a dangerous type (and on Windows of any type the system
// itself counts as dangerous) is shown selected in its folder, never opened;
// any other is opened.
bool open_received_file(const std::filesystem::path& file, Desktop& desktop = system_desktop());

}  // namespace lorvex
