#pragma once
// The Windows platform layer behind the core's interfaces.
#include <memory>
#include <string>

#include "lib/app_handle.h"

namespace lorvex {

std::unique_ptr<AppHandle> make_windows_app_handle(std::string app_identifier);

}  // namespace lorvex
