// The base of every event source of Brenlow, the callback binding through which the BIOS event sink and the
// wireless state keeper call a source back, and the one road by which a source raises data to the clients.
#pragma once

#include <windows.h>
#include <oleauto.h>
#include <winsvc.h>

#include <list>
#include <map>
#include <memory>
#include <string>

// A callback with one operation.
class CEventerIntf {
public:
    virtual ~CEventerIntf() = default;
    virtual HRESULT Invoke(DWORD eventId, const wchar_t* eventName) = 0;
    // A reference that keeps the callback's target alive while a call runs; null when the target is not
    // shared-owned (then whoever ends the callback's use waits for the calls in flight).
    virtual std::shared_ptr<void> Owner() { return nullptr; }
};

// Binds a target object and one of its member functions.
template <class T> class TEventerIntf : public CEventerIntf {
public:
    typedef HRESULT (T::*MemberFunction)(DWORD eventId, const wchar_t* eventName);

    TEventerIntf() = default;
    TEventerIntf(T* target, MemberFunction member) : m_pTarget(target), m_pfnMember(member) {}

    // Binding what is bound already writes nothing: a source started again while its events are delivered
    // rebinds its own handler.
    void Bind(T* target, MemberFunction member) {
        if (m_pTarget == target && m_pfnMember == member)
            return;
        m_pTarget = target;
        m_pfnMember = member;
    }

    // E_NOINTERFACE while no member function is bound, E_POINTER while no target is; else the member's
    // answer.
    HRESULT Invoke(DWORD eventId, const wchar_t* eventName) override {
        if (!m_pfnMember)
            return E_NOINTERFACE;
        if (!m_pTarget)
            return E_POINTER;
        return (m_pTarget->*m_pfnMember)(eventId, eventName);
    }

    std::shared_ptr<void> Owner() override {
        if constexpr (requires(T * target) { target->GetOwner(); }) {
            if (m_pTarget)
                return m_pTarget->GetOwner();
        }
        return nullptr;
    }

private:
    T* m_pTarget = nullptr;
    MemberFunction m_pfnMember = nullptr;
};

class Event {
public:
    Event(const wchar_t* className, SERVICE_STATUS_HANDLE handle);
    virtual HRESULT InvokeOnEvent(DWORD eventId, const wchar_t* eventName) = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    // May raise: DeleteEventPtr turns what a source's destructor raises into its answer.
    virtual ~Event() noexcept(false);
    virtual HRESULT OnSuspend() { return S_OK; }
    virtual HRESULT OnResume() { return S_OK; }

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Deletes an event object through its virtual destructor; an exception raised on the way is answered.
    static HRESULT DeleteEventPtr(Event* event);

    // Raises data for an event name to the clients of the event container. Never throws.
    HRESULT SendVoskNotification(const wchar_t* eventName, VARIANT* data, bool bCheckIdentical);

    CEventerIntf* GetEventInvoker() { return &m_EventInvoker; }
    // The shared owner of an object that the module holds (and whoever calls it outside the module lock): a
    // callback in flight holds it, so the object outlives the call. Null for an object not so owned.
    void SetOwner(const std::shared_ptr<Event>& owner) { m_wpOwner = owner; }
    std::shared_ptr<Event> GetOwner() const { return m_wpOwner.lock(); }
    SERVICE_STATUS_HANDLE GetServiceStatusHandle() const { return m_hServiceStatus; }
    const std::wstring& GetClassName() const { return m_sClassName; }

protected:
    // Subclasses bind the invoker to the object's own event handler.
    void BindEventInvoker() { m_EventInvoker.Bind(this, &Event::InvokeOnEvent); }

    TEventerIntf<Event> m_EventInvoker;
    std::list<std::wstring> m_list;
    std::map<std::wstring, std::wstring> m_map;
    SERVICE_STATUS_HANDLE m_hServiceStatus;
    std::wstring m_sClassName;

private:
    std::weak_ptr<Event> m_wpOwner;
};
