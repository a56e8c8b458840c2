// Brenlow's policy key (below HKEY_LOCAL_MACHINE) and the keys of its caches below it.
#pragma once

#include <array>
#include <cstddef>

namespace Brenlow {

namespace detail {

// "parent\child" as a terminated wide text, built at compile time.
template <std::size_t P, std::size_t C>
consteval std::array<wchar_t, P + C> JoinKeyPath(const wchar_t (&parent)[P], const wchar_t (&child)[C]) {
    std::array<wchar_t, P + C> path{};
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < P; ++i)
        path[n++] = parent[i];
    path[n++] = L'\\';
    for (std::size_t i = 0; i + 1 < C; ++i)
        path[n++] = child[i];
    path[n] = L'\0';
    return path;
}

} // namespace detail

inline constexpr wchar_t kPolicyKeyPath[] = L"SOFTWARE\\Policies\\Morvane\\Sarvex";

// The caches, by their subkey names below the policy key: the latest event data, the radio (device) data and
// the volatile string sets.
inline constexpr wchar_t kCachedDataKey[] = L"{41290DB4-0C21-46ad-9A12-C40FD90E1B0B}";
inline constexpr wchar_t kCachedDeviceDataKey[] = L"{51073F98-A595-47f3-8C31-A7C8595388E4}";
inline constexpr wchar_t kStringSetKey[] = L"{F7A31DE6-534B-4564-808A-7D170A9F74A1}";

namespace detail {
inline constexpr auto kLatestDataCacheKeyPath = JoinKeyPath(kPolicyKeyPath, kCachedDataKey);
inline constexpr auto kRadioCacheKeyPath = JoinKeyPath(kPolicyKeyPath, kCachedDeviceDataKey);
inline constexpr auto kStringSetKeyPath = JoinKeyPath(kPolicyKeyPath, kStringSetKey);
} // namespace detail

// The same caches by their full paths below HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* kLatestDataCacheKeyPath = detail::kLatestDataCacheKeyPath.data();
inline constexpr const wchar_t* kRadioCacheKeyPath = detail::kRadioCacheKeyPath.data();
inline constexpr const wchar_t* kStringSetKeyPath = detail::kStringSetKeyPath.data();

} // namespace Brenlow
