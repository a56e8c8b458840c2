// The event objects' base and the entries of the event container.
#include "Event.h"

#include "BrenlowHostServices.h"
#include "QvqExceptionFilters.h"

#include <excpt.h>

#include <comdef.h>
#include <BrenlowTrace.h>
#include <qvlog.h>

#include <atomic>
#include <exception>

using Qv::Shared::Verbose;

Event::Event(const wchar_t* className, SERVICE_STATUS_HANDLE handle)
    : m_hServiceStatus(handle), m_sClassName(className ? className : L"") {}

// noexcept(false) lets an exception leave a subclass's destructor and reach DeleteEventPtr's
// handler instead of ending the process.
Event::~Event() noexcept(false) {
    m_list.clear();
    m_map.clear();
}

// Null answers S_FALSE; hr stays S_OK when the delete completes, and otherwise the filter, given
// the exception code and hr, decides whether the handler runs.
HRESULT Event::DeleteEventPtr(Event* event) {
    static const char* const fn = "Event::DeleteEventPtr";
    if (!event)
        return S_FALSE;
    HRESULT hr = S_OK;
    __try {
        delete event;
    } __except (QVVOSK::Common::qvqExceptionFilterHr(GetExceptionCode(), &hr)) {
        GetLog()->Write(Qv::Shared::Information, fn, L"Exception deleting Event pointer: 0x%08lX.", hr);
    }
    return hr;
}

HRESULT Event::SendVoskNotification(const wchar_t* eventName, VARIANT* data, bool bCheckIdentical) {
    static const char* const fn = "Event::SendVoskNotification";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"EventName: %s, Data.vt: 0x%4X", eventName ? eventName : L"(null)",
                                data ? static_cast<unsigned>(data->vt) : 0u);
    if (!eventName) {
        GetLog()->Write(Verbose, fn, L"EventName is NULL. Returning E_POINTER");
        hr = E_POINTER;
    } else {
        // Any exception, including a _com_error from building the variant, is turned into the
        // answer, so the method never throws to the source that raises.
        try {
            _variant_t caller(eventName);
            QVVOSK::Common::IEventContainerEntries* entries = QVVOSK::Common::GetEventContainerEntries();
            // Without a container nobody can have registered for the event.
            hr = entries ? entries->NotifyAllClients(&caller, data, bCheckIdentical) : E_NOINTERFACE;
        } catch (const _com_error& e) {
            hr = e.Error();
            GetLog()->Write(Verbose, fn, L"Caught _com_error. hr: 0x%08lX", hr);
        } catch (...) {
            hr = E_UNEXPECTED;
            GetLog()->Write(Verbose, fn, L"Caught unexpected exception. hr: 0x%08lX", hr);
        }
    }
    return hr;
}
