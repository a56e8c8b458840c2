// The container's entries as a source under test sees them: a test derives from it and overrides
// NotifyAllClients to see the raises. Stored data is not kept, and every event name has `clients` clients.
#pragma once

#include <BrenlowHostServices.h>

#include <atomic>

namespace brenlow_test {

class FakeContainerEntries : public QVVOSK::Common::IEventContainerEntries {
public:
    explicit FakeContainerEntries(LONG registered = 1) : clients(registered) {}

    HRESULT SetLatestData(const wchar_t*, VARIANT*) override { return S_OK; }
    VARIANT GetLatestDataFromMap(BSTR) override {
        VARIANT empty;
        VariantInit(&empty);
        return empty;
    }
    HRESULT GetRegisteredClients(const wchar_t*, LONG* count) override {
        *count = clients;
        return S_OK;
    }

    std::atomic<LONG> clients;
};

} // namespace brenlow_test
