#pragma once

// Small COM helpers: an owning reference, and handler objects that forward to a function.

#include <windows.h>

#include <objbase.h>
#include <unknwn.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace valdoria::windows {

// Holds one reference to a COM object and releases it when dropped.
template <class T>
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComRef() {
        if (p_) p_->Release();
    }

    // Takes a new reference of its own to `p`.
    static ComRef share(T* p) {
        if (p) p->AddRef();
        ComRef ref;
        ref.p_ = p;
        return ref;
    }

    // For an out parameter: drops what is held and hands out the slot.
    T** put() {
        *this = ComRef();
        return &p_;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// The IUnknown part of an object of ours that implements `Interface` (which declares its `iid`):
// made with `new` holding one reference, freed by the last Release.
template <class Interface>
class ComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(wanted, IID_IUnknown) || IsEqualIID(wanted, Interface::iid)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Appended after the interface's own slots, so the interface's layout is unchanged.
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> references_{1};
};

// A handler object of the interface `Interface` (which declares its `iid` and one method,
// `Invoke`) that calls `fn`. It lives as long as the engine holds it.
template <class Interface, class... Args>
class Callback final : public ComObject<Interface> {
public:
    using Function = std::function<HRESULT(Args...)>;

    // The new handler with one reference, which the caller hands over with ComRef.
    static ComRef<Interface> make(Function fn) {
        ComRef<Interface> ref;
        *ref.put() = new Callback(std::move(fn));
        return ref;
    }

    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    explicit Callback(Function fn) : fn_(std::move(fn)) {}

    Function fn_;
};

// A string the engine allocated with CoTaskMemAlloc, as UTF-8, freed.
std::string take_co_string(wchar_t* text);

// A copy of `text` that the receiver frees with CoTaskMemFree; null when memory is short.
wchar_t* co_string(const std::wstring& text);

// "0x8007000E" for logs.
std::string hresult_text(HRESULT result);

}  // namespace valdoria::windows
