#pragma once
// The options the web view's environment is created with: the engine's defaults
// (no extra browser arguments, the system's language, no single sign-on) with
// browser extensions off, and the browser version this SDK was made for as the
// lowest one accepted.
#include "WebView2.h"
#include "host/windows/com.h"

namespace lorvex::host {

com::Ptr<ICoreWebView2EnvironmentOptions> make_environment_options();

}  // namespace lorvex::host
