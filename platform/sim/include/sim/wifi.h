// Native Wi-Fi of the machine (wlanapi.h): the WLAN service, one per machine, and its Wi-Fi adapters, each
// tied to a network device of the device tree and listed while that device is present and enabled.
//
// Faults go through sim::FailCall / sim::FailAllCalls with the function's name ("WlanOpenHandle",
// "WlanEnumInterfaces", "WlanQueryInterface", "WlanSetInterface"); the code is the Win32 error answered.
#pragma once

#include <winnt.h>
#include <sim/machine.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The WLAN service runs on a new machine; stopped, WlanOpenHandle answers ERROR_SERVICE_NOT_ACTIVE and the
// calls on open handles answer it too.
void SetWlanServiceRunning(bool running);

// Radio states of a PHY as Native Wi-Fi gives them: 0 unknown, 1 on, 2 off.
struct WifiPhy {
    std::uint32_t software = 1;
    std::uint32_t hardware = 1;
    bool operator==(const WifiPhy&) const = default;
};

// A radio-state query answers the adapter's count of PHYs in dwNumberOfPhys and the states of the first 64
// (all the record holds), as an adapter with more PHYs than the record holds would.
struct WifiAdapter {
    std::wstring deviceInstanceId; // the network device of the tree that the adapter belongs to
    GUID interfaceGuid{};
    std::wstring description;
    std::vector<WifiPhy> phys{WifiPhy{}};
};

// Adds an adapter (false when its interface GUID is already known); RemoveWifiAdapter drops it.
bool AddWifiAdapter(const WifiAdapter& adapter);
bool RemoveWifiAdapter(const GUID& interfaceGuid);

// Sets both radio states of one PHY (a switch of the machine or a change made outside Native Wi-Fi).
bool SetWifiRadioState(const GUID& interfaceGuid, unsigned phyIndex, std::uint32_t software,
                       std::uint32_t hardware);
// The radio states that a query of the adapter would answer now (empty for an unknown adapter).
std::vector<WifiPhy> WifiRadioState(const GUID& interfaceGuid);

// A PHY that refuses software sets: WlanSetInterface of it answers `error` (0: it accepts them again).
bool SetWifiPhyRefusesSets(const GUID& interfaceGuid, unsigned phyIndex, std::uint32_t error);

// A software set of the adapter shows in its radio-state queries only after `queries` more queries answered
// the old state (0, the default: at once; kNeverSettles: never).
inline constexpr unsigned kNeverSettles = ~0u;
bool SetWifiSetSettling(const GUID& interfaceGuid, unsigned queries);

// Every WlanSetInterface of the radio state on this machine, in order, with its answer.
struct WifiSet {
    GUID interfaceGuid;
    std::uint32_t phyIndex;
    std::uint32_t software;
    std::uint32_t result;
    RecordStamp stamp;
};
std::vector<WifiSet> WifiSets();

// Notifications: a change of a PHY's software or hardware state (SetWifiRadioState, a software set that
// shows) sends wlan_notification_msm_radio_state_change with the PHY's WLAN_PHY_RADIO_STATE to every client
// registered for WLAN_NOTIFICATION_SOURCE_MSM, on a thread of the WLAN service, one at a time per client.
// Clients registered for notifications now.
std::size_t WlanNotificationRegistrationCount();
// While held, a notification stops in flight before its callback runs (unregistering and closing wait for
// it).
void HoldWlanNotifications(bool hold);
// Waits (real time) until a notification is held; false on timeout.
bool WaitForHeldWlanNotification(std::chrono::milliseconds timeout);
// Waits (real time) until no notification is queued or in flight; false on timeout.
bool WaitForWlanNotifications(std::chrono::milliseconds timeout);

// Hides one export of "wlanapi.dll" (GetProcAddress answers ERROR_PROC_NOT_FOUND), e.g.
// "WlanRegisterNotification"; false shows it again. A new machine shows all.
void SetWlanExportHidden(const std::string& name, bool hidden = true);

// Client handles not yet closed and buffers of the WLAN calls not yet freed (leak checks).
std::size_t OpenWlanHandleCount();
std::size_t OutstandingWlanBuffers();

} // namespace sim
