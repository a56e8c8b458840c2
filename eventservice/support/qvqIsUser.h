// The process user test of Brenlow's shared code: elevation and membership of a built-in group.
#pragma once

#include <windows.h>

namespace Qv::Shared {

class CqvqIsUser {
public:
    virtual ~CqvqIsUser() = default;
    // Whether the process runs with a full (elevated) token; fails closed.
    bool IsProcessElevated();
    // Whether the process token holds the built-in group S-1-5-32-relativeId, whatever its attributes.
    bool IsMemberOfBuiltinGroup(DWORD relativeId);
};

} // namespace Qv::Shared
