/*
 * Builds the options object the web view engine's environment is created with: a reference-counted
 * COM object that answers for IUnknown, ICoreWebView2EnvironmentOptions and
 * ICoreWebView2EnvironmentOptions6, and whose getters and setters only store and return strings
 * and flags. make_environment_options hands it out already holding the one reference its count
 * starts at, so the returned pointer owns it and the last Release deletes it. Strings leave as
 * fresh CoTaskMemAlloc copies and arrive as owned copies, so no pointer from either side is kept.
 */
#include "host/windows/environment_options.h"

#include <cstring>
#include <string>

#include "webview2_target_version.h"

namespace lorvex::host {
namespace {

// A copy the caller frees with CoTaskMemFree; nothing for an empty text.
HRESULT copy_out(const std::wstring& text, LPWSTR* out) {
  // A null out-pointer is refused before anything is written; past that, *out is cleared first so
  // every later failure leaves the caller holding null.
  if (!out) return E_POINTER;
  *out = nullptr;
  if (text.empty()) return S_OK;
  // The size counts the terminating zero, so a three-letter text copies 4 wide characters (8
  // bytes) and the caller gets a terminated string.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, text.c_str(), bytes);
  *out = copy;
  return S_OK;
}

HRESULT copy_out(BOOL flag, BOOL* out) {
  if (!out) return E_POINTER;
  *out = flag;
  return S_OK;
}

// A null pointer from the caller clears the stored text instead of failing.
HRESULT copy_in(LPCWSTR text, std::wstring& into) {
  into = text ? text : L"";
  return S_OK;
}

// IUnknown is always answered with the first base's pointer, so identity checks through IUnknown
// see one object whichever interface they started from.
class Options final : public ICoreWebView2EnvironmentOptions, public ICoreWebView2EnvironmentOptions6 {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions6)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions6*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --count_;
    // The object deletes itself at zero, so `left` is a local copy and no member may be touched
    // after the delete.
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copy_out(arguments_, value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return copy_in(value, arguments_); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_out(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return copy_in(value, language_); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy_out(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    return copy_in(value, target_version_);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    return copy_out(single_sign_on_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override {
    single_sign_on_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AreBrowserExtensionsEnabled(BOOL* value) override { return copy_out(extensions_, value); }
  HRESULT STDMETHODCALLTYPE put_AreBrowserExtensionsEnabled(BOOL value) override {
    extensions_ = value;
    return S_OK;
  }

 private:
  std::atomic<ULONG> count_{1};
  std::wstring arguments_, language_;
  std::wstring target_version_ = LORVEX_WEBVIEW2_TARGET_VERSION;
  BOOL single_sign_on_ = FALSE;
  BOOL extensions_ = FALSE;
};

}  // namespace

com::Ptr<ICoreWebView2EnvironmentOptions> make_environment_options() {
  return com::Ptr<ICoreWebView2EnvironmentOptions>::adopt(new Options());
}

}  // namespace lorvex::host
