// Stand-ins for the parts of Brenlow that are not built yet.
#include "StandIns.h"

#include <qvlog.h>

#include <atomic>
#include <cstring>
#include <mutex>

using Qv::Shared::TraceIn;
using Qv::Shared::TraceOut;

namespace {

std::atomic<long> s_liveEvents{0};

struct Calls {
    std::mutex lock;
    std::vector<std::wstring> power;
    std::vector<std::pair<DWORD, std::vector<BYTE>>> deviceEvents;
};
Calls& TheCalls() {
    static Calls* s_calls = new Calls;
    return *s_calls;
}
void RecordPower(std::wstring call) {
    std::lock_guard guard(TheCalls().lock);
    TheCalls().power.push_back(std::move(call));
}

// Logs the call of a stand-in with its S_FALSE answer.
HRESULT NotBuilt(const char* function) {
    GetLog()->Write(TraceIn, function, L"");
    GetLog()->Write(TraceOut, function, L"hr: 0x%08lX", S_FALSE);
    return S_FALSE;
}

} // namespace

OBJECT_ENTRY_AUTO(CLSID_VoskEventContainer, CVoskEventContainer)

StandInEvent::StandInEvent(SERVICE_STATUS_HANDLE hServiceStatus, const wchar_t* className)
    : Event(className, hServiceStatus) {
    s_liveEvents.fetch_add(1);
}

StandInEvent::~StandInEvent() {
    s_liveEvents.fetch_sub(1);
}

HRESULT StandInEvent::InvokeOnEvent(DWORD, const wchar_t*) {
    return NotBuilt("Event::InvokeOnEvent");
}

HRESULT StandInEvent::Start() {
    GetLog()->Write(TraceIn, "Event::Start", L"%s", m_sClassName.c_str());
    GetLog()->Write(TraceOut, "Event::Start", L"hr: 0x%08lX", S_FALSE);
    return S_FALSE;
}

HRESULT StandInEvent::Stop() {
    GetLog()->Write(TraceIn, "Event::Stop", L"%s", m_sClassName.c_str());
    GetLog()->Write(TraceOut, "Event::Stop", L"hr: 0x%08lX", S_FALSE);
    return S_FALSE;
}

HRESULT StandInEvent::OnSuspend() {
    RecordPower(m_sClassName + L".OnSuspend");
    return S_OK;
}

HRESULT StandInEvent::OnResume() {
    RecordPower(m_sClassName + L".OnResume");
    return S_OK;
}

std::vector<std::wstring> StandInEvent::PowerCalls() {
    std::lock_guard guard(TheCalls().lock);
    return TheCalls().power;
}

std::vector<std::pair<DWORD, std::vector<BYTE>>> StandInEvent::DeviceEvents() {
    std::lock_guard guard(TheCalls().lock);
    return TheCalls().deviceEvents;
}

void StandInEvent::ClearCalls() {
    std::lock_guard guard(TheCalls().lock);
    TheCalls().power.clear();
    TheCalls().deviceEvents.clear();
}

long StandInEvent::LiveCount() {
    return s_liveEvents.load();
}
