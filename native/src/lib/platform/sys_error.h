#pragma once
// A failed system call as the platform layer reports it: the error number, the
// system's error text ("<message> (os error N)"), whether the failure means
// "something already exists at that path" (the clash signal for create-new) and
// whether it means "nothing exists at that path".
#include "lib/result.h"
#include <string>

namespace lorvex {

struct SysError {
  int code = 0;
  std::string text;
  bool already_exists = false;
  bool not_found = false;
};

template <class T>
using SysResult = lorvex::expected<T, SysError>;

}  // namespace lorvex
