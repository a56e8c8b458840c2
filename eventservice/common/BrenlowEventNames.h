// The names of the events Brenlow raises to its clients, as clients register for them.
#pragma once

inline constexpr const wchar_t* kWirelessEventName = L"Wireless.GlobalChanged.2.0";
inline constexpr const wchar_t* kPmcEventName = L"PMC.Data";
inline constexpr const wchar_t* kFolioEventName = L"Folio.Changed";
inline constexpr const wchar_t* kVisibleScreenSpaceEventName = L"VisibleScreenSpace.Changed";
