// State of the event container shared by its source files.
#pragma once

#include "VoskEventContainer.h"

#include <string>

namespace Brenlow::Container {

// Holds a CriticalSectionLock for a scope.
class LockHolder {
public:
    explicit LockHolder(CriticalSectionLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~LockHolder() { m_lock.Unlock(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    CriticalSectionLock& m_lock;
};

bool EqualsNoCase(const std::wstring& a, const std::wstring& b);

// The module installed as the container's back end, or null.
IEventContainerBackEnd* BackEnd();

// Empties the latest-data map.
void ClearLatestData();
// Whether latest data is stored for a normalised name; when it is and `copy` is given, a copy of it.
bool HasLatestData(const std::wstring& name, VARIANT* copy);

} // namespace Brenlow::Container
