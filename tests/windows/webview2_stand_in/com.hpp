// Small COM helpers of the stand-in loader: reference-counted objects, an owning pointer, strings
// handed across the interface, and the thread's queue of work that plays the engine's part later.
#pragma once

#include "interfaces.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace stand_in {

inline constexpr GUID kIidUnknown{0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// One object per interface: QueryInterface answers IUnknown and the interface's own IID only.
template <class Interface>
class Object : public Interface {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualGUID(asked, kIidUnknown) || IsEqualGUID(asked, Interface::iid)) {
            *out = static_cast<Interface*>(this);
            this->AddRef();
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

private:
    std::atomic<ULONG> references_{1};
};

// Owns one reference.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over the reference that `p` carries (a new object's, or an out-parameter's).
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own.
    static Ref share(T* p) {
        if (p != nullptr) p->AddRef();
        return adopt(p);
    }
    Ref(const Ref& other) : p_(other.p_) {
        if (p_ != nullptr) p_->AddRef();
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_ != nullptr) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands a new reference to a caller's out-parameter.
    T* detach_copy() const {
        if (p_ != nullptr) p_->AddRef();
        return p_;
    }

private:
    T* p_ = nullptr;
};

template <class T, class... Args>
Ref<T> make(Args&&... args) {
    return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

std::string utf8(std::wstring_view text);
std::wstring wide(std::string_view text);
// A copy in CoTaskMemAlloc'd memory, as the interfaces hand out strings.
HRESULT hand_out(std::wstring_view text, LPWSTR* out);
std::wstring text_or_empty(LPCWSTR text);
bool iequals(std::wstring_view a, std::wstring_view b);

// Runs `work` later from the message loop of the thread that created the environment, never
// inside the caller's own call.
void post(std::function<void()> work);
// Makes the hidden window that receives the posted work, on the calling thread.
void start_dispatcher();

}  // namespace stand_in
