#pragma once
// The little of COM the shell needs without a template library: an owning
// interface pointer, event handlers made from lambdas, and the web view's
// strings (UTF-16 from CoTaskMemAlloc) as UTF-8.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "lib/utf8.h"

namespace lorvex::host::com {

template <class T>
class Ptr {
 public:
  Ptr() = default;
  Ptr(std::nullptr_t) {}
  // Takes over a reference the caller already holds.
  static Ptr adopt(T* raw) {
    Ptr p;
    p.raw_ = raw;
    return p;
  }
  // Adds a reference of its own.
  static Ptr share(T* raw) {
    if (raw) raw->AddRef();
    return adopt(raw);
  }
  Ptr(const Ptr& other) : raw_(other.raw_) {
    if (raw_) raw_->AddRef();
  }
  Ptr(Ptr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Ptr& operator=(Ptr other) noexcept {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~Ptr() { reset(); }

  void reset() {
    if (T* old = std::exchange(raw_, nullptr)) old->Release();
  }
  T* get() const { return raw_; }
  T* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  // For out parameters: releases what is held first.
  T** put() {
    reset();
    return &raw_;
  }
  // Another interface of the same object, or nothing.
  template <class U>
  Ptr<U> as(REFIID iid) const {
    Ptr<U> other;
    if (raw_) raw_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* raw_ = nullptr;
};

namespace detail {
template <class M>
struct InvokeOf;
template <class I, class... A>
struct InvokeOf<HRESULT (STDMETHODCALLTYPE I::*)(A...)> {
  template <class F>
  class Handler final : public I {
   public:
    Handler(REFIID iid, F f) : iid_(iid), f_(std::move(f)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      if (!out) return E_POINTER;
      if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
        *out = static_cast<I*>(this);
        AddRef();
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
      const ULONG left = --count_;
      if (left == 0) delete this;
      return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return f_(args...); }

   private:
    IID iid_;
    F f_;
    std::atomic<ULONG> count_{1};
  };
};
}  // namespace detail

// An event or completion handler of interface I whose Invoke calls `f`.
template <class I, class F>
Ptr<I> handler(REFIID iid, F f) {
  using Made = typename detail::InvokeOf<decltype(&I::Invoke)>::template Handler<F>;
  return Ptr<I>::adopt(new Made(iid, std::move(f)));
}

// A string the web view handed over (freed here), as UTF-8.
inline std::string take_string(LPWSTR text) {
  if (!text) return {};
  const std::wstring_view view(text);
  std::string out =
      utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(view.data()), view.size()));
  CoTaskMemFree(text);
  return out;
}

inline std::string narrow(std::wstring_view text) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

inline std::wstring wide(std::string_view utf8) {
  const std::u16string units = utf8_to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

}  // namespace lorvex::host::com
