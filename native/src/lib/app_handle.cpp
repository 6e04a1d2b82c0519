/*
 * Stores the identifier and takes ownership of the platform services by moving them in.
 */
#include "lib/app_handle.h"

namespace lorvex {

AppHandle::AppHandle(std::string app_identifier, PlatformServices services)
    : app_identifier_(std::move(app_identifier)), services_(std::move(services)) {}

}  // namespace lorvex
