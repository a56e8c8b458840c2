// Observation of the COM runtime: live objects, registered class objects, Global Interface Table
// entries, and the security settings that the process made.
#pragma once

#include <unknwn.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Objects of the platform's COM classes and of ATL-style classes (CComObject) that are alive now.
long LiveComObjectCount();

// Class objects registered with CoRegisterClassObject and not revoked.
std::size_t RegisteredClassObjectCount();

// Interfaces registered in the Global Interface Table and not revoked.
std::size_t GitEntryCount();

// One entry of an access control list: its type (0 allowed, 1 denied), access mask and the SID's text
// ("S-1-5-18"; empty when the entry holds no valid SID).
struct AccessEntry {
    std::uint8_t type;
    std::uint32_t accessMask;
    std::wstring sid;
    bool operator==(const AccessEntry&) const = default;
};

// The COM security a process set by CoInitializeSecurity (once per process), when it was set; with a
// descriptor, its DACL as it was at the call (daclPresent false for a descriptor without one).
struct ComSecurity {
    bool hasDescriptor;
    std::uint32_t authnLevel;
    std::uint32_t impLevel;
    std::uint32_t capabilities;
    bool daclPresent = false;
    std::vector<AccessEntry> dacl;
};
// The calling thread's process; with an id, that process of the machine (0: the calling thread's).
std::optional<ComSecurity> ComSecuritySettings();
std::optional<ComSecurity> ComSecuritySettings(std::uint32_t processId);

// Every CoSetProxyBlanket call of this machine, in order.
struct ProxyBlanket {
    const void* proxy;
    std::uint32_t authnSvc;
    std::uint32_t authzSvc;
    std::uint32_t authnLevel;
    std::uint32_t impLevel;
    std::uint32_t capabilities;
};
std::vector<ProxyBlanket> ProxyBlanketCalls();

// Calls through proxies into a process of the machine (the callee). Every method call of a proxied
// interface is recorded (IUnknown's own are not: a proxy answers AddRef and Release itself and asks for an
// interface once), and the controls below act on it in the caller's process before it is sent: a held call
// waits for its release (or for the callee's end: RPC_E_DISCONNECTED), then a call the controls fail answers
// their code without reaching the callee. Controls and records are per machine.
struct ProxyArgument {
    std::uint16_t vt;
    std::wstring text;               // a BSTR, or the text of a number
    std::vector<std::uint8_t> bytes; // a byte array (VT_ARRAY | VT_UI1)
    bool operator==(const ProxyArgument&) const = default;
};
struct ProxyCall {
    std::string method;                   // "IDispatch::Invoke", "IConnectionPoint::Advise", ...
    std::int32_t dispid = -1;             // an Invoke's member id (-1 for other methods)
    std::vector<ProxyArgument> arguments; // an Invoke's arguments, in the order they are written
    std::uint32_t threadId = 0;           // the calling thread
    std::uint32_t callerProcessId = 0;
    std::uint64_t tickMs = 0; // machine milliseconds at the call
};
// The calls made into a process, in order (the last kRecordedProxyCalls of them).
inline constexpr std::size_t kRecordedProxyCalls = 4096;
std::vector<ProxyCall> CallsInto(std::uint32_t processId);
// The next `count` calls into a process answer `code` (RPC_E_DISCONNECTED, HRESULT_FROM_WIN32 of
// RPC_S_SERVER_UNAVAILABLE, RPC_E_SERVERCALL_RETRYLATER, ...); kEveryCall: every call from now on; 0 ends it.
inline constexpr std::size_t kEveryCall = ~std::size_t(0);
void FailCallsInto(std::uint32_t processId, std::int32_t code, std::size_t count);
// Every call of one method ("IqvqCallBiosEx::qvqExecMethodEx") from one process into another answers `code`
// from now on without reaching the callee, whichever process serves it (as when its server cannot be
// reached); a code of 0 ends it.
void FailCallsOf(const std::string& method, std::int32_t code);
// Calls into a process wait from now on until ReleaseCallsInto; HeldCallsInto counts those waiting.
void HoldCallsInto(std::uint32_t processId);
void ReleaseCallsInto(std::uint32_t processId);
std::size_t HeldCallsInto(std::uint32_t processId);

// A fake proxy that a test supplies for an interface of a program (the machine derives the proxy of an
// automation interface from its registered type library; a test supplies one where it wants a fake in its
// place). The maker gets the object in the callee's process and answers a new proxy (one reference) that
// implements the interface through it; the object's reference goes back in its process when the last holder
// lets go of it. Kept for the machine (a new machine has none). It comes after the machine's own proxies of
// COM's interfaces (IUnknown, IClassFactory, IDispatch, connection points) and before the type library's.
class RemoteObject {
public:
    virtual ~RemoteObject() = default;
    // Runs `call` on the object in the callee's process under the controls of calls into that process;
    // `call` must own what it touches (copies of the arguments), since it may outlive the caller's wait.
    virtual HRESULT Call(const char* method, std::function<HRESULT(IUnknown* object)> call) = 0;
    // Asks the object for another interface, answered as a proxy.
    virtual HRESULT QueryInterface(REFIID iid, void** ppv) = 0;
};
void RegisterInterfaceMarshaller(REFIID iid,
                                 std::function<IUnknown*(std::shared_ptr<RemoteObject> object)> maker);

// A proxy, in the calling thread's process, of an interface of an object of that same process, such as COM
// hands a thread of another apartment (an object of the multithreaded apartment reached from a
// single-threaded one through the Global Interface Table): each method call runs on another thread of the
// process, recorded and controlled as the calls into that process (see CallsInto), and the callee sees a call
// from its own process (CoGetCallerTID answers S_FALSE). The proxy is the machine's for the interface (its
// own, a registered type library's or one supplied above); E_NOINTERFACE when there is none or the object
// lacks the interface. The proxy (one reference) is answered in *ppv.
HRESULT MakeInProcessProxy(IUnknown* object, const IID& iid, void** ppv);

} // namespace sim
