// The machine's WMI service as tests see it, and the hardware that its classes report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The internal panel's brightness control, reported by WmiMonitorBrightness in root\wmi.
struct PanelBrightness {
    bool present = true; // false: no panel with brightness control; enumerating the class fails
    bool hung = false;   // true: the provider does not answer; Next waits for its time-out (WBEM_S_TIMEDOUT,
                         // nothing returned) or, with WBEM_INFINITE, until the provider answers again
    std::uint8_t current = 50;
    std::vector<std::uint8_t> levels = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    std::wstring instanceName = L"DISPLAY\\QVP0A1B\\4&1a2b3c4d&0&UID265988_0";
};

PanelBrightness PanelBrightnessState();
void SetPanelBrightness(const PanelBrightness& panel);

// BIOS events: instances of the event class qvqBEvnt in root\wmi with the properties "EventID" and
// "EventData" (CIM uint32, read as VT_I4).
inline constexpr const wchar_t* kBiosEventClass = L"qvqBEvnt";

// The BIOS raises an event: it goes to every live subscription whose query selects it ("SELECT * FROM
// qvqBEvnt", "... WHERE EventID = <id>"); answers how many. Returns at once: sinks handed over from a
// single-threaded apartment are called when that thread dispatches its messages, other sinks on WMI
// threads of the machine (WaitForWmiDeliveries waits for those).
std::size_t RaiseBiosEvent(std::uint32_t eventId, std::uint32_t eventData);

// Removes the BIOS event class from root\wmi (queries on it then fail with WBEM_E_INVALID_CLASS and
// events go nowhere) or brings it back. A new machine has it. A failing subscription can also be made
// with sim::FailCall("IWbemServices::ExecNotificationQueryAsync", n, code).
void SetBiosEventClassPresent(bool present);

// The live subscriptions (asynchronous notification queries not cancelled and not disconnected).
struct WmiSubscription {
    std::wstring nameSpace; // e.g. L"root\\wmi"
    std::wstring className;
    std::wstring query;
    std::optional<std::pair<std::wstring, std::uint32_t>> filter; // WHERE property = value
    std::uint32_t apartmentThreadId = 0; // thread whose message loop receives the calls; 0: WMI threads
};
std::vector<WmiSubscription> WmiSubscriptions();

// Live subscriptions on the BIOS event class; with an id, those that receive events of that id.
std::size_t BiosEventSubscriptionCount(std::optional<std::uint32_t> eventId = std::nullopt);

// Connections to namespaces. A namespace made absent answers WBEM_E_INVALID_NAMESPACE to ConnectServer,
// as a namespace that a machine does not have; a failure code makes every ConnectServer to that namespace
// answer it (nullopt: connect again). A new machine has root\wmi, root\cimv2 and root\qv\instrumentedbios.
void SetWmiNamespacePresent(const std::wstring& nameSpace, bool present);
void SetWmiConnectFailure(const std::wstring& nameSpace, std::optional<std::uint32_t> code);

// Makes the provider of a class stop answering, or answer again: an enumeration of the class (made before
// or while it is hung) then returns nothing from Next until its time-out (WBEM_S_TIMEDOUT) or, with
// WBEM_INFINITE, until the provider answers again. A new machine has no hung class.
void SetWmiClassHung(const std::wstring& nameSpace, const std::wstring& className, bool hung);

// Every IWbemLocator::ConnectServer call of this machine, in order: the namespace (lower case, without
// "\\.\"), the flags and the answer.
struct WmiConnection {
    std::wstring nameSpace;
    std::int32_t flags = 0;
    std::uint32_t result = 0;
};
std::vector<WmiConnection> WmiConnections();
std::size_t WmiConnectionCount(const std::wstring& nameSpace);
// Forgets the connections made so far (the failures set stay).
void ClearWmiConnections();

// How many WMI threads may call one subscription's sink at once (0 counts as 1). A new machine has 1: one
// call at a time, in the order the events were raised. With more, events of one subscription may be
// indicated concurrently and out of order; the final SetStatus of a cancelled subscription still comes
// after every other call of it has returned, and the sink is released after it.
void SetWmiDeliveryThreads(std::size_t count);
// The Indicate calls running now (on WMI threads or in apartments).
std::size_t RunningWmiIndicateCalls();

// Waits (real time) until no call is queued for or running on a WMI thread; false on timeout.
bool WaitForWmiDeliveries(std::chrono::milliseconds timeout);

} // namespace sim
