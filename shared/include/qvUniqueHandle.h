// Owners of the handles that have no ATL type: each closes its handle once, when it goes or is reset, and
// can be moved but not copied. Registry keys are held by CRegKey, BSTRs by CComBSTR, VARIANTs by
// CComVariant and interface pointers by CComPtr.
#pragma once

#include <windows.h>

#include <objbase.h>
#include <setupapi.h>
#include <winsvc.h>

#include <utility>

namespace Qv::Shared {

template <class Traits> class CUniqueHandle {
public:
    using Handle = typename Traits::Handle;

    CUniqueHandle() noexcept = default;
    explicit CUniqueHandle(Handle handle) noexcept : m_handle(handle) {}
    ~CUniqueHandle() { Reset(); }
    CUniqueHandle(CUniqueHandle&& other) noexcept : m_handle(other.Release()) {}
    CUniqueHandle& operator=(CUniqueHandle&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    CUniqueHandle(const CUniqueHandle&) = delete;
    CUniqueHandle& operator=(const CUniqueHandle&) = delete;

    Handle Get() const noexcept { return m_handle; }
    bool IsValid() const noexcept { return Traits::IsValid(m_handle); }
    explicit operator bool() const noexcept { return IsValid(); }

    // Closes the handle held and takes `handle`.
    void Reset(Handle handle = Traits::Empty()) noexcept {
        Handle old = std::exchange(m_handle, handle);
        if (Traits::IsValid(old))
            Traits::Close(old);
    }
    // Gives the handle up without closing it.
    Handle Release() noexcept { return std::exchange(m_handle, Traits::Empty()); }
    // Closes the handle held and answers the place for a function's output handle.
    Handle* Put() noexcept {
        Reset();
        return &m_handle;
    }

private:
    Handle m_handle = Traits::Empty();
};

// Kernel objects (events, threads, processes, files, pipes): NULL and INVALID_HANDLE_VALUE both hold nothing,
// since the functions that open them answer one or the other on failure.
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle Empty() noexcept { return nullptr; }
    static bool IsValid(Handle handle) noexcept {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    static void Close(Handle handle) noexcept { ::CloseHandle(handle); }
};
using CScopedHandle = CUniqueHandle<KernelHandleTraits>;

// Service control manager and service handles.
struct ServiceHandleTraits {
    using Handle = SC_HANDLE;
    static Handle Empty() noexcept { return nullptr; }
    static bool IsValid(Handle handle) noexcept { return handle != nullptr; }
    static void Close(Handle handle) noexcept { ::CloseServiceHandle(handle); }
};
using CServiceHandle = CUniqueHandle<ServiceHandleTraits>;

// Device information sets.
struct DevInfoTraits {
    using Handle = HDEVINFO;
    static Handle Empty() noexcept { return INVALID_HANDLE_VALUE; }
    static bool IsValid(Handle handle) noexcept {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    static void Close(Handle handle) noexcept { ::SetupDiDestroyDeviceInfoList(handle); }
};
using CDevInfoSet = CUniqueHandle<DevInfoTraits>;

// COM on the calling thread: initialises it and, when that succeeded (S_OK or S_FALSE), uninitialises it
// on the same thread when it goes. A thread already in another apartment model keeps it.
class CComInitialize {
public:
    explicit CComInitialize(DWORD coInit = COINIT_MULTITHREADED) noexcept
        : m_hr(::CoInitializeEx(nullptr, coInit)) {}
    ~CComInitialize() {
        if (SUCCEEDED(m_hr))
            ::CoUninitialize();
    }
    CComInitialize(const CComInitialize&) = delete;
    CComInitialize& operator=(const CComInitialize&) = delete;

    HRESULT Result() const noexcept { return m_hr; }
    bool Succeeded() const noexcept { return SUCCEEDED(m_hr); }

private:
    HRESULT m_hr;
};

} // namespace Qv::Shared
