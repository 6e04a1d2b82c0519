#include "host/linux/engine_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/linux/linux_services.h"

namespace lorvex::host {

namespace {

using nlohmann::json;
using linux_platform::system_error_text;

// What a new profile holds under the Korean interface.
constexpr const char* kPageLanguages = "ko-KR,ko,en-US,en";

json& object_at(json& parent, const char* key) {
  json& child = parent[key];
  if (!child.is_object()) child = json::object();
  return child;
}

Result<void> write_whole(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path temporary = file.string() + ".lorvex-new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("the web engine's preferences cannot be written: " + system_error_text(errno));
  std::size_t done = 0;
  int code = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      code = put < 0 ? errno : ENOSPC;
      break;
    }
  }
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temporary.c_str());
    return fail("the web engine's preferences cannot be written: " + system_error_text(code));
  }
  return {};
}

// The file's text; empty when there is no file. A file that is there but
// cannot be read is an error: written over, the engine's settings would be lost.
Result<std::string> read_whole(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return fail("the web engine's preferences cannot be read: " + system_error_text(errno));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      const int code = errno;
      ::close(fd);
      return fail("the web engine's preferences cannot be read: " + system_error_text(code));
    }
  }
  ::close(fd);
  return text;
}

constexpr std::string_view kKeyGuard = R"js((() => {
  const developerCodes = new Set(['KeyI', 'KeyJ', 'KeyC']);
  const developerKeys = new Set(['i', 'j', 'c']);
  const zoomCodes = new Set(['Equal', 'Minus', 'Digit0', 'NumpadAdd', 'NumpadSubtract', 'Numpad0']);
  const zoomKeys = new Set(['+', '=', '-', '_', '0']);
  const engineKey = (event) => {
    if (event.key === 'F12' || event.code === 'F12') return true;
    if (!event.ctrlKey && !event.metaKey) return false;
    if (event.shiftKey && (developerCodes.has(event.code) || developerKeys.has(event.key.toLowerCase()))) return true;
    return zoomCodes.has(event.code) || zoomKeys.has(event.key);
  };
  addEventListener('keydown', (event) => { if (engineKey(event)) event.preventDefault(); }, true);
  addEventListener('wheel', (event) => { if (event.ctrlKey) event.preventDefault(); }, { capture: true, passive: false });
  addEventListener('contextmenu', (event) => event.preventDefault(), true);
})();
)js";

}  // namespace

Result<void> write_engine_preferences(const std::filesystem::path& profile) {
  const std::filesystem::path folder = profile / "Default";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("the web engine's profile folder " + folder.string() + " cannot be created: " + system_error_text(errno));
  const std::filesystem::path file = folder / "Preferences";

  auto text = read_whole(file);
  if (!text) return fail(text.error());
  json preferences = json::parse(*text, nullptr, false);
  if (!preferences.is_object()) {
    // What the engine cannot read either is kept aside, as the engine itself
    // would keep it, rather than lost under the new file.
    if (!text->empty() && ::rename(file.c_str(), (file.string() + ".bad").c_str()) != 0)
      return fail("the web engine's unreadable preferences cannot be kept aside: " + system_error_text(errno));
    preferences = json::object();
  }

  // The page's password fields hold a room's key and password: never offered to the engine's password store.
  preferences["credentials_enable_service"] = false;
  // The page is Korean, as is the engine's interface; a profile made under
  // another language keeps that language's list for the page otherwise.
  object_at(preferences, "translate")["enabled"] = false;
  json& intl = object_at(preferences, "intl");
  intl["selected_languages"] = kPageLanguages;
  intl["accept_languages"] = kPageLanguages;
  // No connection is opened ahead of a request: the own origin's requests are
  // answered by the program, and a preconnection would reach the loopback.
  object_at(preferences, "net")["network_prediction_options"] = 2;
  // The zoom keys are off; a zoom level kept from before would stay for good.
  object_at(preferences, "partition").erase("per_host_zoom_levels");

  return write_whole(file, preferences.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string_view engine_key_guard_script() { return kKeyGuard; }

}  // namespace lorvex::host
