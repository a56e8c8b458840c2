// qv-notebook: the whole notebook, as installed, through a scenario (the built-in one, or the file given as
// the only argument). The machine boots (the service control manager starts Brenlow and Tarnwell), the user
// logs on (LumoController starts), the scenario plays, the user logs off and the machine shuts down; then the
// timeline of what the machine saw is printed.
//
// Brenlow and Tarnwell run from their own modules (shared objects that export only their entries, each with
// its own log and module objects), loaded at run time as the machine's processes start them. LumoController
// is linked into this program. The scenario's clients are programs of the machine that register with
// Brenlow's event container through COM. Tarnwell's event client reaches Brenlow through the framework's
// event service, a process of the machine that the platform's framework runs.
#include "HotkeyHandler.h"
#include "LumoController.h"
#include "Resource.h"
#include "qvProcess.h"

#include "BrenlowContainerIds.h"
#include "BrenlowEventNames.h"
#include "BrenlowRegistryKeys.h"
#include "IqvqCallBiosEx.h"
#include "IqvqWmiEvents.h"

#include <qvwinmain.h>
#include <shellapi.h>
#include <sim/bios.h>
#include <sim/clock.h>
#include <sim/framework.h>
#include <sim/machine.h>
#include <sim/modules.h>
#include <sim/neighbours.h>
#include <sim/process.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <sim/scenario.h>
#include <sim/services.h>
#include <sim/session.h>
#include <sim/wifi.h>
#include <sim/wmi.h>
#include <vosk/VoskCommand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Where the setup program puts the deliverables.
constexpr wchar_t kTarnwellPath[] = L"C:\\Program Files\\Morvane\\Ondrel\\Tarnwell.exe";
constexpr wchar_t kTarnwellFolder[] = L"C:\\Program Files\\Morvane\\Ondrel";
constexpr wchar_t kTarnwellServiceName[] = L"Qv Tarnwell";
constexpr wchar_t kLumoControllerPath[] = L"C:\\Program Files\\Morvane\\Ondrel\\LumoController.exe";
constexpr wchar_t kWattlenPath[] = L"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe";
// The host's shared objects of Brenlow and Tarnwell, under names of their own: a program's own image path
// names the program itself, as on Windows. Each module answers its program's path as its file name.
constexpr wchar_t kBrenlowHostModule[] = L"C:\\Program Files (x86)\\Morvane\\Shared\\BrenlowModule.dll";
constexpr wchar_t kTarnwellHostModule[] = L"C:\\Program Files\\Morvane\\Ondrel\\TarnwellModule.dll";
constexpr wchar_t kClientPath[] = L"C:\\Program Files\\Qv\\ScenarioClient.exe";
constexpr wchar_t kLegacyClientPath[] = L"C:\\Program Files\\Qv\\LegacyClient.exe";
constexpr wchar_t kNotifierPath[] = L"C:\\Program Files\\Qv\\ScenarioNotifier.exe";
// The machine clock's rate during the run; the services start at boot and shut down at the service
// control manager's own rate (sim::AtServiceControlRate).
constexpr double kRunClockRate = 50.0;

// ---- LumoController's window: the run's settle message ----

// A message of the run's own: the program's window answers it once everything posted before it is handled.
constexpr UINT kSettleMessage = WM_APP + 0x351;
// The program's own procedure of the window, read on the program's thread.
std::atomic<WNDPROC> g_programWndProc{nullptr};
HANDLE g_settled = nullptr;
HWND g_window = nullptr; // LumoController's window, as the program hands it over

LRESULT CALLBACK SettleProbe(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kSettleMessage) {
        SetEvent(g_settled);
        return 0;
    }
    return CallWindowProcW(g_programWndProc.load(), hWnd, message, wParam, lParam);
}

// Follows LumoController's window (a logon starts a new one); answers whether one runs.
bool FollowWindow() {
    HWND window = GetRunningWindow();
    if (window && window != g_window) {
        g_window = window;
        // The program's procedure is saved before the probe takes its place: a message that the program's
        // thread hands the probe at once goes on to it.
        g_programWndProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SettleProbe));
    }
    if (!window)
        g_window = nullptr;
    return window != nullptr;
}

// ---- The scenario's clients of Brenlow's event container ----

std::mutex g_clientLock;
// Callbacks received, not yet on the timeline, with the machine time each came at.
std::deque<std::pair<std::uint64_t, std::string>> g_clientLines;
std::atomic<std::size_t> g_clientCalls{0}; // callbacks received in all

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return out;
}

// An HRESULT as the timeline shows it ("0x80070005").
std::string HexResult(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// The text of the first element `name` in text[from, to), or nothing.
std::optional<std::wstring> ElementText(const std::wstring& text, const std::wstring& name, std::size_t from,
                                        std::size_t to) {
    const std::wstring open = L"<" + name + L">", close = L"</" + name + L">";
    std::size_t at = text.find(open, from);
    if (at == std::wstring::npos || at >= to)
        return std::nullopt;
    at += open.size();
    std::size_t end = text.find(close, at);
    if (end == std::wstring::npos || end > to)
        return std::nullopt;
    return text.substr(at, end - at);
}

// The radios of a wireless device document, as the outgoing event carries them: each Device of
// Output/Data/Devices with its technology and CurrentState, and a WLAN's RadioState ("WLAN on (radio on),
// Bluetooth off, WWAN on"); empty for another text. Device elements nested in a DeviceManager part are not
// radios of their own.
std::string Radios(const std::wstring& text) {
    std::size_t at = text.find(L"<Devices>");
    const std::size_t end = text.find(L"</Devices>");
    if (at == std::wstring::npos || end == std::wstring::npos)
        return {};
    std::string radios;
    int depth = 0;
    std::size_t deviceStart = 0;
    for (at = text.find(L"Device>", at); at != std::wstring::npos && at < end;
         at = text.find(L"Device>", at + 1)) {
        if (at == 0 || (text[at - 1] != L'<' && !(at > 1 && text[at - 1] == L'/' && text[at - 2] == L'<')))
            continue; // <DeviceManager> and the like
        const bool closing = text[at - 1] == L'/';
        if (!closing && depth++ == 0)
            deviceStart = at;
        if (!closing || --depth != 0)
            continue;
        // Only the elements of the Device itself: its DeviceManager part is skipped.
        std::size_t own = text.find(L"<DeviceManager>", deviceStart);
        own = own == std::wstring::npos || own > at ? at : own;
        auto technology = ElementText(text, L"TechnologyType", deviceStart, own);
        auto state = ElementText(text, L"CurrentState", deviceStart, own);
        auto radio = ElementText(text, L"RadioState", deviceStart, own);
        radios += (radios.empty() ? "" : ", ") + Narrow(technology.value_or(L"?")) + " " +
                  Narrow(state.value_or(L"?")) + (radio ? " (radio " + Narrow(*radio) + ")" : "");
    }
    return radios;
}

// The COM ports a wireless device document names as asking to be removed, each time it names one
// ("COM7"; "COM7, COM7" for a port named twice); empty when it names none.
std::string PortsRequestingRemoval(const std::wstring& text) {
    const std::wstring name = L"ComPortRequestingRemoval";
    std::string ports;
    for (std::size_t at = text.find(L"<" + name + L">"); at != std::wstring::npos;
         at = text.find(L"<" + name + L">", at + 1))
        if (auto port = ElementText(text, name, at, text.size()))
            ports += (ports.empty() ? "" : ", ") + Narrow(*port);
    return ports;
}

// A short summary of a callback's data: the start of a text (and the radios of a wireless document, and the
// ports it names as asking to be removed), the size of a byte array.
std::string Summary(const VARIANT& data) {
    if (data.vt == VT_BSTR && data.bstrVal) {
        std::wstring text(data.bstrVal, SysStringLen(data.bstrVal));
        std::string start = Narrow(text.substr(0, 60));
        std::string radios = Radios(text);
        std::string ports = PortsRequestingRemoval(text);
        return "text of " + std::to_string(text.size()) + " characters \"" + start +
               (text.size() > 60 ? "...\"" : "\"") + (radios.empty() ? "" : ", radios: " + radios) +
               (ports.empty() ? "" : ", port requesting removal: " + ports);
    }
    if (data.vt == (VT_ARRAY | VT_UI1) && data.parray) {
        const ULONG count = data.parray->rgsabound[0].cElements;
        std::string text = std::to_string(count) + " bytes";
        const auto* bytes = static_cast<const unsigned char*>(data.parray->pvData);
        for (ULONG i = 0; i < count && i < 16; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
            text += hex;
        }
        return count > 16 ? text + " ..." : text;
    }
    if (data.vt == VT_EMPTY)
        return "no data";
    return "data of type " + std::to_string(data.vt);
}

// The sink of one client: each callback becomes a timeline line.
class ClientSink final : public IDispatch {
public:
    ClientSink(std::size_t number, std::wstring eventName)
        : m_number(number), m_eventName(std::move(eventName)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != DIID__IVoskEventContainerEvents)
            return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_refs); }
    // Owned by its run: references that the service still holds when the client's process ends from
    // outside are never given back, as the memory of an ended process goes with it.
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_refs); }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        if (!params || params->cArgs != 2)
            return DISP_E_BADPARAMCOUNT;
        std::wstring sender =
            params->rgvarg[1].vt == VT_BSTR && params->rgvarg[1].bstrVal ? params->rgvarg[1].bstrVal : L"";
        std::string line = "  client " + std::to_string(m_number) + " of " + Narrow(m_eventName) +
                           " called: " + (dispid == kDispIdCallback2 ? "Callback2" : "Callback") + " \"" +
                           Narrow(sender) + "\", " + Summary(params->rgvarg[0]);
        {
            std::lock_guard guard(g_clientLock);
            g_clientLines.emplace_back(sim::InterruptTime100ns(), std::move(line));
            ++g_clientCalls;
        }
        if (m_unregisterInCallback.exchange(false))
            UnregisterInCallback();
        return S_OK;
    }

    // The container the client registered with, and its id there (null: none, or no longer).
    void SetContainer(IVoskEventContainer* container, const std::wstring& clientId) {
        std::lock_guard guard(m_containerLock);
        m_container = container;
        m_clientId = clientId;
    }
    // The next callback unregisters the client from inside it.
    void UnregisterInNextCallback() { m_unregisterInCallback = true; }

private:
    // Unregisters from inside a callback; the timeline tells the answer and the machine time it took.
    void UnregisterInCallback() {
        CComPtr<IVoskEventContainer> container;
        std::wstring clientId;
        {
            std::lock_guard guard(m_containerLock);
            container = m_container;
            clientId = m_clientId;
        }
        if (!container)
            return;
        const std::uint64_t start = sim::InterruptTime100ns();
        const HRESULT hr = container->Unregister(CComBSTR(m_eventName.c_str()), CComBSTR(clientId.c_str()));
        const std::uint64_t end = sim::InterruptTime100ns();
        std::lock_guard guard(g_clientLock);
        g_clientLines.emplace_back(end, "  client " + std::to_string(m_number) + " unregistered from " +
                                            Narrow(m_eventName) + " inside its callback: " + HexResult(hr) +
                                            ", answered after " + std::to_string((end - start) / 10000) +
                                            " ms");
    }

    std::size_t m_number;
    std::wstring m_eventName;
    std::atomic<long> m_refs{1};
    std::atomic<bool> m_unregisterInCallback{false};
    std::mutex m_containerLock;
    CComPtr<IVoskEventContainer> m_container;
    std::wstring m_clientId;
};

// A client program: registers for the event name of its command line and stays until the run ends.
struct ClientRun {
    std::size_t number = 0; // 1 for the scenario's first client
    std::unique_ptr<ClientSink> sink;
    HANDLE ready = nullptr;
    HANDLE stop = nullptr;
    HANDLE end = nullptr; // the process ends at once, its registration and connection left as they are
    HANDLE set = nullptr; // the client sets `setName` to `setValue` and answers through `setDone`
    HANDLE setDone = nullptr;
    std::wstring setName;
    LONG setValue = 0;
    HRESULT setResult = E_FAIL;
    HRESULT result = E_FAIL;
    std::wstring eventName;
    DWORD processId = 0;
    HANDLE process = nullptr;
};
std::mutex g_clientsLock;
std::vector<std::unique_ptr<ClientSink>> g_endedSinks;
std::vector<std::shared_ptr<ClientRun>> g_clients;
std::shared_ptr<ClientRun> g_starting; // the client whose program is starting

// Starts a program of the machine by its command line; answers a note when it did not start.
std::string StartProgram(std::wstring commandLine, HANDLE& process, DWORD& processId) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return "did not start, error " + std::to_string(GetLastError());
    CloseHandle(info.hThread);
    process = info.hProcess;
    processId = info.dwProcessId;
    return {};
}

// The run a program of the scenario was started for (the runner sets it before it starts the program).
template <class Run> std::shared_ptr<Run> RunFor(const std::shared_ptr<Run>& starting) {
    std::lock_guard guard(g_clientsLock);
    return starting;
}

std::uint32_t ClientProgram() {
    std::shared_ptr<ClientRun> run = RunFor(g_starting);
    if (!run)
        return 1;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComPtr<IUnknown> unknown;
    CComPtr<IVoskEventContainer> container;
    CComPtr<IConnectionPointContainer> points;
    CComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    run->sink = std::make_unique<ClientSink>(run->number, run->eventName);
    ClientSink* sink = run->sink.get();
    auto connect = [&] {
        HRESULT result = CoCreateInstance(CLSID_VoskEventContainer, nullptr, CLSCTX_LOCAL_SERVER,
                                          IID_IUnknown, reinterpret_cast<void**>(&unknown));
        if (SUCCEEDED(result))
            result = unknown->QueryInterface(IID_IVoskEventContainer, reinterpret_cast<void**>(&container));
        if (SUCCEEDED(result))
            result =
                unknown->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points));
        if (SUCCEEDED(result))
            result = points->FindConnectionPoint(DIID__IVoskEventContainerEvents, &point);
        return result;
    };
    auto release = [&] {
        point.Release();
        points.Release();
        container.Release();
        unknown.Release();
    };
    HRESULT hr = connect();
    if (SUCCEEDED(hr))
        hr = point->Advise(static_cast<IDispatch*>(sink), &cookie);
    const std::wstring clientId = L"ScenarioClient" + std::to_wstring(run->number);
    CComBSTR name(run->eventName.c_str()), id(clientId.c_str());
    if (SUCCEEDED(hr)) {
        sink->SetContainer(container, clientId);
        hr = container->Register(name, id);
    }
    run->result = hr;
    SetEvent(run->ready);
    HANDLE waits[] = {run->stop, run->end, run->set};
    DWORD woke = WAIT_OBJECT_0 + 2;
    for (; (woke = WaitForMultipleObjects(3, waits, FALSE, INFINITE)) == WAIT_OBJECT_0 + 2;) {
        ResetEvent(run->set);
        CComBSTR value(run->setName.c_str());
        run->setResult = container ? container->SetData(name, value, CComVariant(run->setValue)) : hr;
        SetEvent(run->setDone);
    }
    // Ended from outside, the process neither unregisters nor disconnects: the service finds it gone.
    const bool endedFromOutside = woke == WAIT_OBJECT_0 + 1;
    if (SUCCEEDED(hr) && !endedFromOutside) {
        container->Unregister(name, id);
        point->Unadvise(cookie);
    }
    sink->SetContainer(nullptr, clientId);
    release();
    sink->Release();
    CoUninitialize();
    return endedFromOutside ? 1 : 0;
}

// Starts a client program for an event name and waits until it registered (or failed).
std::string StartClient(const std::wstring& eventName) {
    auto run = std::make_shared<ClientRun>();
    run->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    run->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    run->end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    run->set = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    run->setDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    run->eventName = eventName;
    {
        std::lock_guard guard(g_clientsLock);
        run->number = g_clients.size() + 1;
        g_clients.push_back(run);
        g_starting = run;
    }
    if (std::string failed = StartProgram(std::wstring(L"\"") + kClientPath + L"\" " + eventName,
                                          run->process, run->processId);
        !failed.empty())
        return "  (the client " + failed + ")";
    if (WaitForSingleObject(run->ready, 120000) != WAIT_OBJECT_0)
        return "  (the client did not register within two machine minutes)";
    return "  client " + std::to_string(run->number) + " (process " + std::to_string(run->processId) +
           ") registered for " + Narrow(eventName) + ": " + HexResult(run->result);
}

// Ends the process of the n-th client at once, while it is registered.
std::string EndClientProcess(std::size_t number) {
    std::shared_ptr<ClientRun> run;
    {
        std::lock_guard guard(g_clientsLock);
        if (number >= 1 && number <= g_clients.size())
            run = g_clients[number - 1];
    }
    if (!run || !run->process)
        return "  (there is no client " + std::to_string(number) + ")";
    SetEvent(run->end);
    WaitForSingleObject(run->process, 120000);
    return "  client " + std::to_string(number) + "'s process " + std::to_string(run->processId) + " ended";
}

// The n-th client unregisters from inside the next callback it gets.
std::string UnregisterInNextCallback(std::size_t number) {
    std::shared_ptr<ClientRun> run;
    {
        std::lock_guard guard(g_clientsLock);
        if (number >= 1 && number <= g_clients.size())
            run = g_clients[number - 1];
    }
    if (!run || !run->sink || !run->process || WaitForSingleObject(run->process, 0) == WAIT_OBJECT_0)
        return "  (there is no client " + std::to_string(number) + " that runs)";
    run->sink->UnregisterInNextCallback();
    return "  client " + std::to_string(number) + " unregisters inside its next callback";
}

// The n-th client sets a data value of its event name with the container (VT_I4), from its own process.
std::string ClientSets(std::size_t number, const std::wstring& valueName, LONG value) {
    std::shared_ptr<ClientRun> run;
    {
        std::lock_guard guard(g_clientsLock);
        if (number >= 1 && number <= g_clients.size())
            run = g_clients[number - 1];
    }
    if (!run || !run->process || WaitForSingleObject(run->process, 0) == WAIT_OBJECT_0)
        return "  (there is no client " + std::to_string(number) + " that runs)";
    run->setName = valueName;
    run->setValue = value;
    SetEvent(run->set);
    if (WaitForSingleObject(run->setDone, 120000) != WAIT_OBJECT_0)
        return "  (client " + std::to_string(number) + " did not set within two machine minutes)";
    return "  client " + std::to_string(number) + " set " + Narrow(valueName) + " of " +
           Narrow(run->eventName) + " to " + std::to_string(value) + ": " + HexResult(run->setResult);
}

// Ends a client's program (it unregisters unless its process was ended from outside) and closes its run.
void StopClient(ClientRun& run) {
    SetEvent(run.stop);
    if (run.process) {
        WaitForSingleObject(run.process, 120000);
        CloseHandle(run.process);
    }
    CloseHandle(run.ready);
    CloseHandle(run.stop);
    CloseHandle(run.end);
    CloseHandle(run.set);
    CloseHandle(run.setDone);
    g_endedSinks.push_back(std::move(run.sink)); // kept until the services have stopped
}

void EndClients() {
    std::vector<std::shared_ptr<ClientRun>> clients;
    {
        std::lock_guard guard(g_clientsLock);
        clients.swap(g_clients);
        g_starting.reset();
    }
    for (auto& run : clients)
        StopClient(*run);
}

// ---- The scenario's legacy clients of Brenlow's BIOS-event and BIOS-call classes ----

// A legacy client program: registers a Windows event name for a BIOS event id (turning monitoring on
// through late binding, as a script would), waits on its named event and calls the BIOS through Brenlow.
struct LegacyRun {
    std::size_t number = 0;
    ULONG eventId = 0;
    std::wstring eventName;
    HANDLE ready = nullptr;
    HANDLE stop = nullptr;
    std::vector<std::string> report; // what it did before it waits, a timeline line each
    DWORD processId = 0;
    HANDLE process = nullptr;
};
std::vector<std::shared_ptr<LegacyRun>> g_legacyClients; // guarded by g_clientsLock
std::shared_ptr<LegacyRun> g_legacyStarting;

// qvqMonitorEvents(1) by name, through IDispatch.
std::string MonitorLateBound(IqvqWmiEvents* events) {
    LPOLESTR name = const_cast<LPOLESTR>(L"qvqMonitorEvents");
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = events->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
    if (SUCCEEDED(hr)) {
        VARIANT state;
        state.vt = VT_UI4;
        state.ulVal = 1;
        DISPPARAMS params{&state, nullptr, 1, 0};
        hr = events->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                            nullptr);
    }
    return "turned monitoring on through IDispatch (qvqMonitorEvents is DISPID " + std::to_string(id) +
           "): " + HexResult(hr);
}

// A read of the BIOS wireless table (command 1, function 27, 128 bytes) through Brenlow's BIOS-call class.
std::string ReadThroughBrenlow() {
    CComPtr<IqvqCallBiosEx> bios;
    HRESULT hr = CoCreateInstance(CLSID_qvqCallBiosEx, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IqvqCallBiosEx),
                                  reinterpret_cast<void**>(&bios));
    ULONG returnCode = 255;
    CComVariant in, out;
    out.vt = VT_ARRAY | VT_UI1;
    out.parray = SafeArrayCreateVector(VT_UI1, 0, 128);
    if (SUCCEEDED(hr))
        hr = bios->qvqExecMethodEx(1, 27, 0, 128, &returnCode, &in, &out);
    const ULONG bytes = out.vt == (VT_ARRAY | VT_UI1) && out.parray ? out.parray->rgsabound[0].cElements : 0;
    return "read the BIOS through Brenlow (command 0x1 function 27): " + HexResult(hr) + ", return code " +
           std::to_string(returnCode) + ", " + std::to_string(bytes) + " bytes";
}

std::uint32_t LegacyClientProgram() {
    std::shared_ptr<LegacyRun> run = RunFor(g_legacyStarting);
    if (!run)
        return 1;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::wstring global = L"Global\\" + run->eventName;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, global.c_str());
    CComPtr<IqvqWmiEvents> events;
    HRESULT hr = CoCreateInstance(CLSID_qvqWmiEvents, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IqvqWmiEvents),
                                  reinterpret_cast<void**>(&events));
    CComBSTR name(run->eventName.c_str());
    const std::string prefix = "  legacy client " + std::to_string(run->number) + " (process " +
                               std::to_string(GetCurrentProcessId()) + ") ";
    if (FAILED(hr)) {
        run->report = {prefix + "could not create qvqWmiEvents: " + HexResult(hr)};
    } else {
        ULONG retCode = 1;
        const std::string monitor = MonitorLateBound(events);
        hr = events->qvqRegisterEvent(name, run->eventId, &retCode);
        run->report = {prefix + monitor,
                       prefix + "registered " + Narrow(global) + " for BIOS event " +
                           std::to_string(run->eventId) + ": " + HexResult(hr) + ", return code " +
                           std::to_string(retCode),
                       prefix + ReadThroughBrenlow()};
    }
    SetEvent(run->ready);
    HANDLE waits[] = {run->stop, event};
    while (event && WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        std::lock_guard guard(g_clientLock);
        g_clientLines.emplace_back(sim::InterruptTime100ns(), "  legacy client " +
                                                                  std::to_string(run->number) + " saw " +
                                                                  Narrow(global) + " pulsed");
    }
    if (events) {
        ULONG retCode = 1;
        events->qvqUnRegisterEvent(name, run->eventId, &retCode);
    }
    events.Release();
    if (event)
        CloseHandle(event);
    CoUninitialize();
    return 0;
}

// ---- A program that calls the container's Notify ----

// What the notifying program is to send, and what the container answered.
struct NotifyRun {
    std::wstring caller;
    std::wstring text;
    HRESULT result = E_FAIL;
};
std::shared_ptr<NotifyRun> g_notifying; // guarded by g_clientsLock

// A program of the machine: gets the event container from COM, calls its Notify once, and ends.
std::uint32_t NotifierProgram() {
    std::shared_ptr<NotifyRun> run = RunFor(g_notifying);
    if (!run)
        return 1;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        CComPtr<IVoskEventContainer> container;
        run->result = CoCreateInstance(CLSID_VoskEventContainer, nullptr, CLSCTX_LOCAL_SERVER,
                                       IID_IVoskEventContainer, reinterpret_cast<void**>(&container));
        if (SUCCEEDED(run->result)) {
            CComVariant caller(run->caller.c_str()), data(run->text.c_str());
            run->result = container->Notify(caller, data);
        }
    }
    CoUninitialize();
    return 0;
}

// Starts a legacy client program and waits until it registered and called the BIOS (or failed).
std::vector<std::string> StartLegacyClient(ULONG eventId, const std::wstring& eventName) {
    auto run = std::make_shared<LegacyRun>();
    run->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    run->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    run->eventId = eventId;
    run->eventName = eventName;
    {
        std::lock_guard guard(g_clientsLock);
        run->number = g_legacyClients.size() + 1;
        g_legacyClients.push_back(run);
        g_legacyStarting = run;
    }
    if (std::string failed = StartProgram(std::wstring(L"\"") + kLegacyClientPath + L"\" " + eventName,
                                          run->process, run->processId);
        !failed.empty())
        return {"  (the legacy client " + failed + ")"};
    if (WaitForSingleObject(run->ready, 120000) != WAIT_OBJECT_0)
        return {"  (the legacy client did not register within two machine minutes)"};
    return run->report;
}

void EndLegacyClients() {
    std::vector<std::shared_ptr<LegacyRun>> clients;
    {
        std::lock_guard guard(g_clientsLock);
        clients.swap(g_legacyClients);
        g_legacyStarting.reset();
    }
    for (auto& run : clients) {
        SetEvent(run->stop);
        if (run->process) {
            WaitForSingleObject(run->process, 120000);
            CloseHandle(run->process);
        }
        CloseHandle(run->ready);
        CloseHandle(run->stop);
    }
}

std::string RunToEnd(const std::wstring& commandLine, DWORD* exitCode, DWORD* processId = nullptr);

// Runs the notifying program to its end; answers the timeline's line.
std::string NotifyAs(const std::wstring& caller, const std::wstring& text) {
    auto run = std::make_shared<NotifyRun>();
    run->caller = caller;
    run->text = text;
    {
        std::lock_guard guard(g_clientsLock);
        g_notifying = run;
    }
    DWORD exitCode = 0, processId = 0;
    if (std::string failed = RunToEnd(std::wstring(L"\"") + kNotifierPath + L"\"", &exitCode, &processId);
        !failed.empty())
        return "  (the notifying program " + failed + ")";
    return "  a program (process " + std::to_string(processId) + ") called Notify of Brenlow's event " +
           "container as \"" + Narrow(caller) + "\": " + HexResult(run->result);
}

// ---- The deliverables as processes of the machine ----

// Loads a deliverable's module in the process that starts now. The machine maps the module's Windows name
// to its shared object, and each process of the machine loads an instance of its own (its log, its module
// objects), so a restarted deliverable starts clean.
HMODULE LoadForThisProcess(const wchar_t* windowsName, const std::filesystem::path& hostModule) {
    sim::RegisterModule(windowsName, hostModule);
    return LoadLibraryW(windowsName);
}

// Brenlow's program: the module's own wWinMain, loaded from the module the machine maps to its path.
std::uint32_t BrenlowProgram() {
    HMODULE module = LoadForThisProcess(kBrenlowHostModule, QV_BRENLOW_MODULE);
    auto entry = module ? reinterpret_cast<int(WINAPI*)(HINSTANCE, HINSTANCE, LPWSTR, int)>(
                              reinterpret_cast<void*>(GetProcAddress(module, "wWinMain")))
                        : nullptr;
    if (!entry)
        return ERROR_MOD_NOT_FOUND;
    return sim::WinMainEntry(entry)();
}

// Runs a program of the machine to its end; answers its exit code and process id (or a note when it did not
// start).
std::string RunToEnd(const std::wstring& commandLine, DWORD* exitCode, DWORD* processId) {
    HANDLE process = nullptr;
    DWORD id = 0;
    if (std::string failed = StartProgram(commandLine, process, id); !failed.empty())
        return failed;
    if (processId)
        *processId = id;
    WaitForSingleObject(process, INFINITE);
    GetExitCodeProcess(process, exitCode);
    CloseHandle(process);
    return {};
}

// The setup program: the deliverables on disk and registered as the product installs them.
void Install(sim::Timeline& timeline) {
    sim::BindProgram(kBrenlowModulePath, &BrenlowProgram);
    // Tarnwell's program: its wmain hands the split command line to the module's entry.
    sim::BindProgram(kTarnwellPath,
                     sim::ModuleWmainEntry(kTarnwellHostModule, QV_TARNWELL_MODULE, "TarnwellEntry"));
    sim::BindProgram(kLumoControllerPath, sim::WinMainEntry(&wWinMain));
    sim::BindProgram(kClientPath, &ClientProgram);
    sim::BindProgram(kLegacyClientPath, &LegacyClientProgram);
    sim::BindProgram(kNotifierPath, &NotifierProgram);
    sim::RegisterProgram(kWattlenPath, {0, 0, QV_WATTLEN_PROGRAM});
    sim::PlaceDeviceResetHelper(kTarnwellFolder);

    // The setup runs elevated: Brenlow registers its COM server and its service, Tarnwell installs itself.
    const sim::Account account = sim::CurrentAccount();
    sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
    const std::wstring brenlow = std::wstring(L"\"") + kBrenlowModulePath + L"\"";
    for (const std::wstring& line : {brenlow + L" -RegServer", brenlow + L" -Service",
                                     std::wstring(L"\"") + kTarnwellPath + L"\" -install"}) {
        DWORD exitCode = 0;
        std::string failed = RunToEnd(line, &exitCode);
        timeline.Note("setup runs " + Narrow(line) + ": " +
                      (failed.empty() ? "exit code " + std::to_string(exitCode) : failed));
    }
    sim::SetCurrentAccount(account);
    // The framework's command object serves the "Wireless" keys through Brenlow's wireless command object:
    // the product registers Brenlow's module and its factory as the framework's plug-in of that family.
    const std::wstring plugin = std::wstring(L"HKLM\\") + kVoskPluginsKey + L"\\Wireless";
    sim::SetRegistryString(plugin, kVoskPluginModuleValue, kBrenlowModulePath);
    sim::SetRegistryString(plugin, kVoskPluginFactoryValue, L"VoskCreateWirelessCommand");
    sim::RegisterModule(kBrenlowModulePath, QV_BRENLOW_MODULE);
    timeline.Note("setup registers " + Narrow(kBrenlowModulePath) +
                  " (VoskCreateWirelessCommand) as the framework's plug-in of the Wireless keys");
    // The product starts Brenlow with the machine (its own installer registers it to start on demand).
    sim::SetRegistryDword(std::wstring(L"HKLM\\SYSTEM\\CurrentControlSet\\services\\") + kBrenlowServiceName,
                          L"Start", SERVICE_AUTO_START);
    // LumoController runs for every user at logon.
    sim::SetRegistryString(std::wstring(L"HKLM\\") + sim::kRunAtLogonKey, L"LumoController",
                           std::wstring(L"\"") + kLumoControllerPath + L"\"");
}

// A "run" step: a program the setup installed (Brenlow's or Tarnwell's, by its file name) runs to its end
// under the account, as a user runs it from a prompt; answers the timeline's line.
std::string RunAs(sim::Account account, const std::wstring& program, const std::wstring& arguments) {
    static const char* const kAccounts[] = {"a standard user", "an administrator (not elevated)",
                                            "an elevated administrator", "LocalSystem"};
    std::wstring path;
    for (const wchar_t* installed : {kBrenlowModulePath, kTarnwellPath}) {
        const std::wstring name = std::wstring(installed).substr(std::wstring(installed).rfind(L'\\') + 1);
        if (_wcsicmp(name.c_str(), program.c_str()) == 0)
            path = installed;
    }
    if (path.empty())
        return "  (" + Narrow(program) + " is not a program the setup installed)";
    const sim::Account before = sim::CurrentAccount();
    sim::SetCurrentAccount(account);
    DWORD exitCode = 0, processId = 0;
    std::string failed =
        RunToEnd(L"\"" + path + L"\"" + (arguments.empty() ? L"" : L" " + arguments), &exitCode, &processId);
    sim::SetCurrentAccount(before);
    if (!failed.empty())
        return "  (" + Narrow(program) + " " + failed + ")";
    return "  " + Narrow(program) + " (process " + std::to_string(processId) + ") ran as " +
           kAccounts[static_cast<int>(account)] + ": exit code " + std::to_string(exitCode);
}

// Waits (real time, bounded) until the condition holds.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool ServiceIn(const wchar_t* name, DWORD state) {
    auto status = sim::ServiceStatus(name);
    return status && status->currentState == state;
}

// ---- Settling after each step ----

// The process of the LumoController started last (0 when none was started).
std::uint32_t LastLumoController() {
    std::uint32_t last = 0;
    for (const auto& started : sim::StartedPrograms())
        if (started.path == kLumoControllerPath)
            last = started.processId;
    return last;
}

// The process of the LumoController started last, while it runs (else 0).
std::uint32_t LumoControllerProcess() {
    const std::uint32_t last = LastLumoController();
    return last != 0 && !sim::ProcessExitCode(last) ? last : 0;
}

sim::Timeline* g_timeline = nullptr;

void DrainClientLines() {
    std::deque<std::pair<std::uint64_t, std::string>> lines;
    {
        std::lock_guard guard(g_clientLock);
        lines.swap(g_clientLines);
    }
    for (const auto& [at, line] : lines)
        g_timeline->Note(line, at);
}

// What the machine has done so far, as one count: callbacks of the clients, BIOS calls, Native Wi-Fi sets and
// programs started.
std::size_t MachineActivity() {
    return g_clientCalls.load() + sim::BiosCalls().size() + sim::WifiSets().size() +
           sim::StartedPrograms().size();
}

// Returns once the machine has handled what the step sent: LumoController's queue, the WMI deliveries to
// the services, and the callbacks of the container (threads of their own) given a moment.
void Settle() {
    // The framework's event service has registered with a Brenlow started anew.
    sim::WaitFrameworkEventService();
    // A LumoController just started (at logon) is followed once its window is there.
    if (LumoControllerProcess() != 0)
        WaitUntil([] { return GetRunningWindow() != nullptr || LumoControllerProcess() == 0; });
    if (FollowWindow()) {
        ResetEvent(g_settled);
        if (PostMessageW(g_window, kSettleMessage, 0, 0) &&
            WaitForSingleObject(g_settled, 300000) != WAIT_OBJECT_0)
            std::fprintf(stderr, "qv-notebook: LumoController did not answer within five minutes\n");
    }
    // One road can set off another (Tarnwell's write of the BIOS raises the BIOS's wireless event, its switch
    // of the WLAN radio a Native Wi-Fi notice): the waits are made again while a round saw the machine act,
    // a few times at most.
    for (int round = 0; round < 5; ++round) {
        const std::size_t before = MachineActivity();
        sim::WaitForWmiDeliveries(std::chrono::seconds(20));
        sim::WaitForWlanNotifications(std::chrono::seconds(20));
        // Callbacks come on threads of their own: wait until none came for a moment (at most half a second).
        std::size_t seen = 0;
        for (int quiet = 0, rounds = 0; quiet < 4 && rounds < 50; ++rounds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard guard(g_clientLock);
            quiet = g_clientLines.size() == seen ? quiet + 1 : 0;
            seen = g_clientLines.size();
        }
        // The framework's event clients (Tarnwell's switching of the radios) have returned.
        sim::WaitFrameworkCallbacks();
        if (MachineActivity() == before)
            break;
    }
    DrainClientLines();
}

// Waits until no Wattlen runs any more (its notice closed: Enter on the console), at most ten machine
// minutes; answers whether it ended.
bool WaitForWattlen() {
    Qv::Shared::CqvProcess finder;
    const ULONGLONG deadline = GetTickCount64() + 600000;
    DWORD processId = 0;
    while (SUCCEEDED(finder.FindProcessId(L"Wattlen.exe", &processId)) && processId != 0) {
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(100);
    }
    return true;
}

int Usage() {
    std::fprintf(stderr, "usage: qv-notebook [scenario-file]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-'))
        return Usage();
    std::string error;
    auto steps = argc == 2 ? sim::ReadScenarioFile(argv[1], error)
                           : sim::ParseScenario(sim::DefaultNotebookScenario(), error);
    if (!steps) {
        std::fprintf(stderr, "qv-notebook: %s\n", error.c_str());
        return 2;
    }

    sim::TestMachine machine;   // a fresh machine folder, removed at the end
    machine.RemoveWhenKilled(); // also when the run is interrupted or ended
    // The programs' waits of seconds pass quickly; the timeline keeps machine time.
    sim::SetClockRate(kRunClockRate);
    sim::BuildDefaultNotebook();
    // The notebook's user, ann, is a standard user: the programs of the session (LumoController, the
    // scenario's clients) run as ann.
    sim::SetCurrentAccount(sim::Account::User);
    g_settled = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    sim::Timeline timeline({L"HKCU\\SOFTWARE\\Morvane\\Ondrel\\ScreenControl"});
    g_timeline = &timeline;
    Install(timeline);
    timeline.Collect();
    timeline.WatchSystem({kBrenlowServiceName, kTarnwellServiceName});

    int result = 0;
    timeline.Note("the machine boots");
    const auto automatic = sim::AtServiceControlRate([] { return sim::StartAutomaticServices(); });
    for (const auto& started : automatic)
        if (started.error != 0)
            timeline.Note("  (service " + Narrow(started.name) + " did not start, error " +
                          std::to_string(started.error) + ")");
    WaitUntil([] { return ServiceIn(kBrenlowServiceName, SERVICE_RUNNING); });
    WaitUntil([] { return ServiceIn(kTarnwellServiceName, SERVICE_RUNNING); });
    Settle();
    timeline.Collect();
    // Tarnwell registers for the wireless event once Brenlow runs; Brenlow then sends it the current state
    // (and so Tarnwell aligns the radios with it).
    WaitUntil([] { return sim::FrameworkEventData(kWirelessEventName).vt == VT_BSTR; });
    Settle();
    timeline.Collect();

    timeline.Note("the user logs on");
    sim::LogOn();
    if (!WaitUntil([] { return GetRunningWindow() != nullptr; })) {
        timeline.Note("LumoController did not start");
        result = 1;
    }
    Settle();
    timeline.Collect();

    const auto playOther = [&](const sim::ScenarioStep& step) {
        namespace stimulus = sim::stimulus;
        const sim::Stimulus& s = step.stimulus;
        if (const auto* client = std::get_if<stimulus::Client>(&s))
            timeline.Note(StartClient(client->eventName));
        else if (const auto* ends = std::get_if<stimulus::ClientEnds>(&s))
            timeline.Note(EndClientProcess(ends->client));
        else if (const auto* unregisters = std::get_if<stimulus::ClientUnregistersInCallback>(&s))
            timeline.Note(UnregisterInNextCallback(unregisters->client));
        else if (const auto* legacy = std::get_if<stimulus::LegacyClient>(&s))
            for (const std::string& line : StartLegacyClient(legacy->event, legacy->name))
                timeline.Note(line);
        else if (const auto* sets = std::get_if<stimulus::ClientSets>(&s))
            timeline.Note(ClientSets(sets->client, sets->name, sets->value));
        else if (const auto* notify = std::get_if<stimulus::Notify>(&s))
            timeline.Note(NotifyAs(notify->caller, notify->text));
        else if (const auto* run = std::get_if<stimulus::Run>(&s))
            timeline.Note(RunAs(run->account, run->program, run->arguments));
        else if (const auto* policy = std::get_if<stimulus::Policy>(&s);
                 policy && !sim::SetRegistryDword(std::wstring(L"HKLM\\") + Brenlow::kPolicyKeyPath,
                                                  policy->name, policy->on ? 1u : 0u))
            timeline.Note("  (the policy value could not be set)");
    };
    // Each step is told on the standard error as it is played, so a long scenario shows its progress; the
    // timeline comes at the end.
    for (std::size_t i = 0; i < steps->size(); ++i) {
        std::fprintf(stderr, "qv-notebook: step %zu of %zu: %s\n", i + 1, steps->size(),
                     (*steps)[i].text.c_str());
        sim::PlayScenario({(*steps)[i]}, timeline, Settle, playOther);
    }

    timeline.Note("the user logs off");
    sim::LogOff();
    WaitUntil([] { return GetRunningWindow() == nullptr; });
    if (const std::uint32_t lumoController = LastLumoController(); lumoController != 0) {
        WaitUntil([&] { return sim::ProcessExitCode(lumoController).has_value(); });
        auto code = sim::ProcessExitCode(lumoController);
        timeline.Note("LumoController ended, exit code " + (code ? std::to_string(*code) : "(still runs)"));
    }
    EndClients();
    EndLegacyClients();
    Settle();
    timeline.Collect();

    timeline.Note("the machine shuts down");
    const auto shutDown = sim::AtServiceControlRate([] { return sim::ShutDownServices(); });
    for (const auto& service : shutDown) {
        if (!service.told)
            continue;
        timeline.Note("  service " + Narrow(service.name) +
                      (service.stopped ? " stopped " + std::to_string(service.milliseconds) +
                                             " ms after the shutdown began"
                                       : " did not stop in time"));
        if (!service.stopped)
            result = 1;
    }
    timeline.Collect();
    for (const auto& started : sim::StartedPrograms()) {
        if (started.path != kWattlenPath)
            continue;
        timeline.Note(WaitForWattlen() ? "Wattlen's notice was closed" : "Wattlen still shows its notice");
        break;
    }
    CloseHandle(g_settled);
    g_endedSinks.clear();

    for (const auto& line : timeline.Lines())
        std::printf("%s\n", line.c_str());
    return result;
}
