// Event delivery of the machine's WMI service: asynchronous notification queries on event classes, their
// sinks, and the machine's side that raises events. Internal to the layer.
#pragma once

#include "wmi/wmi_store.h"

#include <cstddef>

namespace qvp::wmi {

// IWbemServices::ExecNotificationQueryAsync and CancelAsyncCall of a namespace's services.
HRESULT ExecNotificationQueryAsync(const std::wstring& ns, const BSTR language, const BSTR query, LONG flags,
                                   IWbemObjectSink* sink);
HRESULT CancelAsyncCall(IWbemObjectSink* sink);

// Delivers an event (an instance of an event class of `ns`) to every live subscription whose query
// selects it; answers how many subscriptions it was handed to. Returns before the sinks are called.
std::size_t RaiseEvent(const std::wstring& ns, const Instance& event);

} // namespace qvp::wmi
