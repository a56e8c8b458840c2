// Stand-in of the framework's notification component qvVoskNotification: records what it shows and starts
// the program of a notice through CreateProcessW, with the argument as the command line's tail.
#include "com/class_table.h"
#include "com/object_base.h"

#include <processlaunch.h>
#include <qvVoskNotification.h>
#include <sim/machine.h>
#include <sim/neighbours.h>

#include <mutex>

namespace {

struct ComponentState {
    std::mutex lock;
    sim::NotificationComponentMode mode = sim::NotificationComponentMode::Installed;
    HRESULT failure = E_FAIL;
    LONG nextDisplayId = 1;
    std::vector<sim::NotificationShown> shown;
};

ComponentState& State() {
    static ComponentState* state = new ComponentState;
    return *state;
}

std::wstring Text(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// Records a display unless the component is set to fail. The slot keeps the display that the component uses
// for this kind of display.
HRESULT Record(LONG* slot, sim::NotificationShown shown) {
    ComponentState& s = State();
    std::lock_guard guard(s.lock);
    if (s.mode == sim::NotificationComponentMode::Failing)
        return s.failure;
    if (*slot == 0)
        *slot = s.nextDisplayId++;
    shown.slot = *slot;
    s.shown.push_back(std::move(shown));
    return S_OK;
}

// A notice's program, by its full path (quoted), with the argument as the whole tail of its command line. A
// program that cannot be started leaves the notice shown.
void StartProgram(const std::wstring& path, const std::wstring& argument) {
    std::wstring commandLine = L"\"" + path + L"\"";
    if (!argument.empty())
        commandLine += L" " + argument;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info)) {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
}

class Notification final : public qvp::ComObjectBase<IqvVoskNotification> {
public:
    HRESULT STDMETHODCALLTYPE Show(LONG* slot, BSTR icon, BSTR title, BSTR message, BSTR program,
                                   BSTR argument) override {
        if (!slot)
            return E_POINTER;
        sim::NotificationShown shown{};
        shown.kind = sim::NotificationShown::Notice;
        shown.icon = Text(icon);
        shown.title = Text(title);
        shown.message = Text(message);
        shown.program = Text(program);
        shown.argument = Text(argument);
        std::wstring path = shown.program;
        std::wstring tail = shown.argument;
        HRESULT hr = Record(slot, std::move(shown));
        if (SUCCEEDED(hr) && !path.empty())
            StartProgram(path, tail);
        return hr;
    }

    HRESULT STDMETHODCALLTYPE ShowLevel(LONG* slot, LONG level, BSTR iconLow, BSTR iconHigh) override {
        if (!slot)
            return E_POINTER;
        if (level < 0 || level > 100)
            return E_INVALIDARG;
        sim::NotificationShown shown{};
        shown.kind = sim::NotificationShown::Level;
        shown.level = level;
        shown.iconLow = Text(iconLow);
        shown.iconHigh = Text(iconHigh);
        return Record(slot, std::move(shown));
    }
};

const bool g_registered = [] {
    qvp::RegisterPlatformClass(CLSID_qvVoskNotification, [](REFIID riid, void** ppv) -> HRESULT {
        {
            ComponentState& s = State();
            std::lock_guard guard(s.lock);
            if (s.mode == sim::NotificationComponentMode::Absent)
                return REGDB_E_CLASSNOTREG;
        }
        return qvp::AnswerAs(new Notification, riid, ppv);
    });
    sim::detail::OnMachineReset([] {
        ComponentState& s = State();
        std::lock_guard guard(s.lock);
        s.mode = sim::NotificationComponentMode::Installed;
        s.failure = E_FAIL;
        s.nextDisplayId = 1;
        s.shown.clear();
    });
    return true;
}();

} // namespace

namespace sim {

void SetNotificationComponent(NotificationComponentMode mode, std::uint32_t failure) {
    ComponentState& s = State();
    std::lock_guard guard(s.lock);
    s.mode = mode;
    s.failure = static_cast<HRESULT>(failure);
}

std::vector<NotificationShown> NotificationsShown() {
    ComponentState& s = State();
    std::lock_guard guard(s.lock);
    return s.shown;
}

} // namespace sim
