#pragma once
// The Linux platform layer: XDG folders, POSIX files, a key-file stand-in for
// per-user data protection, OpenSSL's AES-256-GCM and random source.
#include <memory>
#include <string>

#include "lib/app_handle.h"

namespace lorvex {

std::unique_ptr<AppHandle> make_linux_app_handle(std::string app_identifier);

}  // namespace lorvex
