// The framework's command object on the machine ("dedezuv.VoskCommand", vosk/VoskCommand.h): its table of
// values by dotted key, the record of every Set, its presence and its faults.
//
// Faults go through sim::FailCall / sim::FailAllCalls with these names (the code is the HRESULT answered):
//   "VoskCommand.Create" - creation of the object (by ProgID or class id);
//   "VoskCommand.Get", "VoskCommand.Set" - a call of the interface.
#pragma once

#include <comutil.h>
#include <qvuuid.h>
#include <unknwn.h>
#include <sim/machine.h>

#include <cstddef>
#include <cstdint>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A new machine has the framework installed (its ProgID and class registered) and the table filled:
//   "EDID.Data"                                 VT_ARRAY|VT_UI1, the panel's EDID (InternalPanelEdid of
//                                               sim/display.h) unless set here
//   "Platform.IsTablet"                         VT_BOOL VARIANT_TRUE
//   "Platform.MachineID"                        VT_BSTR "QV-TX2"
//   "SmartAdapter.Supported"                    VT_BOOL VARIANT_TRUE
//   "SmartAdapter.Status"                       VT_I4 2 (good enough)
//   "Docked.State"                              VT_I4 0
//   "HotKeys.LastHotKey", "HotKeys.LastButton"  VT_I4 0
//   "Feature.IsWirelessRFKillLEDBySW.Supported" VT_BOOL VARIANT_TRUE
//   "Wireless.GlobalChanged.2.0"                VT_BSTR ""
// A Get of a key not in the table answers E_INVALIDARG.
void SetFrameworkInstalled(bool installed);

// Sets a key's value (any VARIANT, so that tests can answer a wrong type); RemoveFrameworkValue drops it.
void SetFrameworkValue(std::wstring_view key, const _variant_t& value);
void SetFrameworkBytes(std::wstring_view key, const std::vector<unsigned char>& bytes); // VT_ARRAY|VT_UI1
void RemoveFrameworkValue(std::wstring_view key);
// The value of a key made by `source` at each Get (called without the table's lock, on the caller's thread),
// so that a reader sees what the machine holds at that moment; an empty function, SetFrameworkValue or
// RemoveFrameworkValue of the key ends it. FrameworkValue does not call it.
void SetFrameworkValueSource(std::wstring_view key, std::function<_variant_t()> source);
// The value a Get of the key would answer; VT_EMPTY when the key is not in the table.
_variant_t FrameworkValue(std::wstring_view key);

struct FrameworkSet {
    std::wstring key;
    _variant_t value;
    RecordStamp stamp;
};
// Every Set made on the command object of this machine, in order (failed ones not included).
std::vector<FrameworkSet> FrameworkSets();

// Command objects alive now.
long LiveFrameworkObjects();

// ---- The framework's event client (vosk/VoskEventClient.h) and its event service ----
// An in-process class (by class id, any thread). Faults (the code is the HRESULT answered):
//   "VoskEventClient.Create", "VoskEventClient.Register", "VoskEventClient.Unregister".
// Unregister of a name that the object has not registered answers E_INVALIDARG; a released object's
// registrations end with it, and so do those made by a process that ends.
//
// Events come from the framework's event service, a process of the machine ("VoskEventService.exe", running
// as LocalSystem in session 0) that runs while any caller is registered. It reaches Brenlow's event container
// through COM as a local server (kVoskEventContainerClsid below), connects its sink to the
// container's outgoing interface and registers there ("VoskEventService" as the client id) for every name
// a caller registered for; it unregisters a name when the name's last caller has gone, and then ends. Each
// callback of the container (Callback or Callback2, the sender being the event name) runs the callbacks
// registered for the sender's name, as RaiseFrameworkEvent does. Registering with a caller does not wait for
// the service: it works on its own thread. When the container cannot be reached (REGDB_E_CLASSNOTREG,
// CO_E_SERVER_EXEC_FAILURE, ...) or its process has ended (RPC_E_DISCONNECTED), the service tries again at
// the next registration of a new name and whenever the container's class object is registered again (a
// Brenlow started anew), and then registers every name again.

// Brenlow's event container as the framework's event service reaches it (the interface its type library
// describes, slots in order; the outgoing dispinterface's Callback and Callback2), so that a test can serve a
// scripted container of its own.
struct IVoskEventContainerPeer : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE IsEventSupported(BSTR eventName, LONG* pbSupported) = 0;
    virtual HRESULT STDMETHODCALLTYPE Register(BSTR eventName, BSTR WindowsEventName) = 0;
    virtual HRESULT STDMETHODCALLTYPE SupportedEvents(VARIANT* pEvents) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unregister(BSTR eventName, BSTR WindowsEventName) = 0;
    virtual HRESULT STDMETHODCALLTYPE Notify(VARIANT Caller, VARIANT Data) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetData(BSTR eventName, BSTR DataValueName, VARIANT* pData) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetData(BSTR eventName, BSTR DataValueName, VARIANT DataValue) = 0;
};
inline constexpr CLSID kVoskEventContainerClsid = qvp::ParseGuid("69D77689-DA2B-4308-8404-2614CBF9896E");
inline constexpr IID kVoskEventContainerIid = qvp::ParseGuid("3BC7CF8D-342E-4D94-A705-A762B8921C44");
inline constexpr IID kVoskEventContainerEventsDiid = qvp::ParseGuid("98AE6A34-855A-4B1B-ADF2-984C8BF9A317");
inline constexpr DISPID kVoskCallbackDispId = 1;  // Callback(Sender, text)
inline constexpr DISPID kVoskCallback2DispId = 2; // Callback2(Sender, VARIANT)

// Raises an event: every active callback registered for the name (without regard to case) runs on a new
// thread of its own with the sender and a copy of the data, so that events overlap. Answers how many
// callbacks were started. Brenlow's container is not involved (tests without Brenlow).
std::size_t RaiseFrameworkEvent(std::wstring_view name, std::wstring_view sender, const _variant_t& data);
// Waits until every callback in flight has returned (and its thread has ended).
void WaitFrameworkCallbacks();
std::size_t FrameworkCallbacksInFlight();
// Registrations of a name (all names when empty).
std::size_t FrameworkEventRegistrations(std::wstring_view name = {});
// Callback threads enter the multithreaded apartment before they call (default: they do not initialise COM).
void SetFrameworkCallbacksMultithreaded(bool multithreaded);

// Waits until the framework's event service has done what the registrations and the container's class
// asked of it so far (or until it has ended).
void WaitFrameworkEventService();
// The process of the framework's event service while it runs (else 0).
std::uint32_t FrameworkEventServiceProcess();
// The calls of the framework's event service to Brenlow's event container, in order: "Register" and
// "Unregister" with the event name, and "connect" (creating the container, finding its connection point
// and connecting the sink) when it failed.
struct FrameworkContainerCall {
    std::string method;
    std::wstring name;
    std::int32_t result = 0;
    std::uint32_t serviceProcessId = 0;
    RecordStamp stamp;
};
std::vector<FrameworkContainerCall> FrameworkContainerCalls();
// The data of the latest callback of the container for an event name (VT_EMPTY when none came).
_variant_t FrameworkEventData(std::wstring_view name);

} // namespace sim

QV_UUID(sim::IVoskEventContainerPeer, "3BC7CF8D-342E-4D94-A705-A762B8921C44");
