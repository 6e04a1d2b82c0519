#pragma once
// Per-user protection of data at rest.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/result.h"

namespace lorvex {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // The protected block for `data`; never contains `data` itself.
  virtual Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> data) = 0;
  // The bytes back, or nullopt for anything that is not a block protected for
  // this user (callers then take the input as plain form).
  virtual std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> block) = 0;
};

}  // namespace lorvex
