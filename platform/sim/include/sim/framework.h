// The framework's command object on the machine ("dedezuv.VoskCommand", vosk/VoskCommand.h): its table of
// values by dotted key, the record of every Set, its presence and its faults.
//
// Faults go through sim::FailCall / sim::FailAllCalls with these names (the code is the HRESULT answered):
//   "VoskCommand.Create" - creation of the object (by ProgID or class id);
//   "VoskCommand.Get", "VoskCommand.Set" - a call of the interface.
#pragma once

#include <comutil.h>
#include <sim/machine.h>

#include <cstddef>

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

// ---- The framework's event client (vosk/VoskEventClient.h) ----
// An in-process class (by class id, any thread). Faults (the code is the HRESULT answered):
//   "VoskEventClient.Create", "VoskEventClient.Register", "VoskEventClient.Unregister".
// Unregister of a name that the object has not registered answers E_INVALIDARG; a released object's
// registrations end with it.

// Raises an event: every active callback registered for the name (without regard to case) runs on a new
// thread of its own with the sender and a copy of the data, so that events overlap. Answers how many
// callbacks were started.
std::size_t RaiseFrameworkEvent(std::wstring_view name, std::wstring_view sender, const _variant_t& data);
// Waits until every callback in flight has returned (and its thread has ended).
void WaitFrameworkCallbacks();
std::size_t FrameworkCallbacksInFlight();
// Registrations of a name (all names when empty).
std::size_t FrameworkEventRegistrations(std::wstring_view name = {});
// Callback threads enter the multithreaded apartment before they call (default: they do not initialise COM).
void SetFrameworkCallbacksMultithreaded(bool multithreaded);

} // namespace sim
