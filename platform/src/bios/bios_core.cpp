// The machine's BIOS core: radio tables and their writes, injected answers, the SMBIOS tables and the record
// of calls. The WMI classes (wmi/wmi_bios.cpp) are its front end.
#include "com/proxy.h"

#include <sim/bios.h>
#include <sim/process.h>
#include <sim/clock.h>
#include <sim/machine.h>
#include <sim/wmi.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace sim {
namespace {

// An answer to return instead of running the BIOS. atCall is an absolute call number for the
// (command, function) pair; a one-shot answer is removed after use.
struct Injected {
    std::uint32_t command, function;
    unsigned atCall; // 0: every call
    std::uint32_t returnCode;
    std::optional<std::vector<std::uint8_t>> bytes;
};

struct BiosState {
    std::mutex lock;
    BiosSetup setup;
    std::array<std::uint8_t, 4> sign = kDefaultBiosSign;
    // Sizes reported for the BIOS methods by BiosMethodSizes.
    std::vector<std::uint32_t> methodSizes = {0, 4, 128};
    bool instancePresent = true;
    std::optional<detail::SmBiosTables> smbios; // nullopt: the default table of the BIOS kind
    std::vector<Injected> injected;
    // Number of calls made so far for each (command, function) pair, counted whether or not the
    // call was answered from an injection.
    std::map<std::pair<std::uint32_t, std::uint32_t>, unsigned> callCounts;
    std::optional<std::size_t> dataLength;
    std::chrono::milliseconds delay{0};
    std::vector<BiosCall> calls;
    // Calls currently inside CallBios and the highest number seen at once.
    unsigned inside = 0, maxInside = 0;
    BiosPowerMonitoring pmc;
    // The power-monitoring events: the machine time (100 ns) of the last one, and the thread raising them.
    std::uint64_t pmcLastEvent = 0;
    std::thread ticker;
    bool tickerStop = false;
    std::condition_variable tickerWake;
};

BiosState& State() {
    static BiosState* state = new BiosState;
    return *state;
}

void PutWord(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t w) {
    // Little-endian: 0x1234 is stored as 0x34 then 0x12.
    b[at] = static_cast<std::uint8_t>(w & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(w >> 8);
}

std::uint8_t StateBits(const BiosSetup& s, const BiosRadio& r) {
    // Bit 0 is the current state, bit 1 the WMI switch, bit 2 F10, and bit 3 the hardware button.
    // A radio that is on with its WMI switch set gives 3.
    return static_cast<std::uint8_t>((s.CurrentState(r) ? 1 : 0) | (r.wmi ? 2 : 0) | (r.f10 ? 4 : 0) |
                                     (r.hardwareButton ? 8 : 0));
}

const BiosRadio* FirstOf(const BiosSetup& s, RadioTechnology t) {
    for (const BiosRadio& r : s.radios)
        if (r.technology == t)
            return &r;
    return nullptr;
}

// Builds a 128-byte table: the header is in the first 16 bytes, then up to 7 radio records of 16
// bytes each. Radio i starts at 16 + 16 * i, so the seventh occupies bytes 112 to 127.
std::vector<std::uint8_t> Function27(const BiosSetup& s) {
    std::vector<std::uint8_t> b(128, 0);
    b[2] = static_cast<std::uint8_t>((s.wwanAntenna ? 1 : 0) | (s.gpsIncluded ? 2 : 0));
    b[6] = s.numberOfPowerSources;
    std::size_t n = std::min<std::size_t>(s.radios.size(), 7);
    b[7] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
        const BiosRadio& r = s.radios[i];
        std::size_t at = 16 + 16 * i;
        b[at] = static_cast<std::uint8_t>(r.technology);
        b[at + 1] = static_cast<std::uint8_t>(r.bus);
        PutWord(b, at + 2, r.vendorId);
        PutWord(b, at + 4, r.deviceId);
        PutWord(b, at + 6, r.subVendorId);
        PutWord(b, at + 8, r.subSystemId);
        b[at + 10] = r.powerSource;
        b[at + 11] = StateBits(s, r);
        PutWord(b, at + 12, r.features);
    }
    return b;
}

std::vector<std::uint8_t> Function5(const BiosSetup& s) {
    std::vector<std::uint8_t> b(4, 0);
    // Sets one low bit per power source, at most three: two sources give 0x03.
    for (unsigned i = 0; i < std::min<unsigned>(s.numberOfPowerSources, 3); ++i)
        b[0] |= static_cast<std::uint8_t>(1u << i);
    const BiosRadio* wlan = FirstOf(s, RadioTechnology::Wlan);
    const BiosRadio* bt = FirstOf(s, RadioTechnology::Bluetooth);
    const BiosRadio* wwan = FirstOf(s, RadioTechnology::Wwan);
    if (wlan && (wlan->features & 1))
        b[0] |= 0x18;
    b[0] |= static_cast<std::uint8_t>((s.wwanAntenna ? 0x40 : 0) | (s.gpsIncluded ? 0x80 : 0));
    // Bytes 1 to 3 describe the first WLAN, Bluetooth and WWAN radio. A byte stays zero when that
    // technology is absent.
    if (wlan)
        b[1] = static_cast<std::uint8_t>(StateBits(s, *wlan) | ((wlan->features & 1) ? 0x10 : 0));
    if (bt)
        b[2] = StateBits(s, *bt);
    if (wwan)
        b[3] = static_cast<std::uint8_t>(StateBits(s, *wwan) | ((wwan->features & 0x0F) << 4));
    return b;
}

// Packs a 10-byte record for each PCI radio and a 6-byte record for every other bus, skipping GPS
// radios and SD radios. The technology is stored plus one, and a record that would reach byte 128
// stops the list, so 12 PCI records (120 bytes) are the most that fit.
std::vector<std::uint8_t> Function14(const BiosSetup& s) {
    std::vector<std::uint8_t> b(128, 0);
    std::size_t at = 0;
    for (const BiosRadio& r : s.radios) {
        if (r.technology == RadioTechnology::Gps || r.bus == RadioBus::Sd)
            continue;
        std::size_t length = r.bus == RadioBus::Pci ? 10 : 6;
        if (at + length >= b.size())
            break;
        b[at] = r.bus == RadioBus::Pci ? 1 : 2;
        b[at + 1] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(r.technology) + 1);
        PutWord(b, at + 2, r.vendorId);
        PutWord(b, at + 4, r.deviceId);
        if (r.bus == RadioBus::Pci) {
            PutWord(b, at + 6, r.subVendorId);
            PutWord(b, at + 8, r.subSystemId);
        }
        at += length;
    }
    return b;
}

// Runs a wireless function on the setup; answers the return code and bytes, and whether a radio changed.
detail::BiosAnswer Run(BiosSetup& s, std::uint32_t command, std::uint32_t function,
                       const std::vector<std::uint8_t>& input, bool* changed) {
    *changed = false;
    // Only a Wireless4 BIOS has function 27, and only a Legacy one has functions 5 and 14. Every
    // other combination answers kBiosNoFunctionReturnCode.
    bool w4 = s.kind == BiosKind::Wireless4, legacy = s.kind == BiosKind::Legacy;
    // Snapshot of each radio's state bits, compared after the call to report whether anything
    // changed.
    std::vector<std::uint8_t> before;
    for (const BiosRadio& r : s.radios)
        before.push_back(StateBits(s, r));
    detail::BiosAnswer answer;
    if (function == 27 && w4 && command == 1) {
        answer.bytes = Function27(s);
    } else if (function == 27 && w4 && command == 2) {
        // Set layout: byte 0 must be 1, byte 2 selects the power source, and bit 0 of byte 3 is on
        // or off. A malformed request returns code 2 and changes nothing.
        if (input.size() < 4 || input[0] != 1)
            return {2, {}};
        const std::uint8_t ps = input[2];
        const bool on = (input[3] & 1) != 0;
        if (ps == kBiosWirelessStatePowerSource) {
            s.wirelessState = on;
        } else {
            // A power source that matches no radio and is not the all-radios value returns code 2.
            bool known = ps == kBiosAllRadiosPowerSource;
            for (BiosRadio& r : s.radios)
                if (ps == kBiosAllRadiosPowerSource || r.powerSource == ps) {
                    known = true;
                    r.wmi = on;
                }
            if (!known)
                return {2, {}};
        }
    } else if (function == 5 && legacy && command == 1) {
        answer.bytes = Function5(s);
    } else if (function == 5 && legacy && command == 2) {
        if (input.size() < 4)
            return {2, {}};
        // Byte 1 is a mask and byte 0 holds the values. Bit n sets radios whose technology value
        // is n, and bit 3 sets every radio; it is applied last, so {0x01, 0x09} leaves every
        // radio's WMI switch off.
        for (unsigned bit = 0; bit < 4; ++bit) {
            if (!(input[1] & (1u << bit)))
                continue;
            bool on = (input[0] & (1u << bit)) != 0;
            for (BiosRadio& r : s.radios)
                if (bit == 3 || static_cast<unsigned>(r.technology) == bit)
                    r.wmi = on;
        }
    } else if (function == 14 && legacy && command == 1) {
        answer.bytes = Function14(s);
    } else {
        return {kBiosNoFunctionReturnCode, {}};
    }
    // Comparing per index relies on the function leaving the number of radios unchanged.
    for (std::size_t i = 0; i < s.radios.size(); ++i)
        *changed = *changed || StateBits(s, s.radios[i]) != before[i];
    return answer;
}

// The period of the power-monitoring events in machine milliseconds (0: the BIOS raises none).
std::uint64_t PmcEventPeriodMs(const BiosPowerMonitoring& pmc) {
    // Events are raised only by a second-generation unit whose bit 0x04 in capabilities2 byte 7 is
    // set.
    bool raises = pmc.secondGeneration && pmc.capabilities2.size() > 7 && (pmc.capabilities2[7] & 0x04);
    if (!raises)
        return 0;
    std::uint64_t units = pmc.rateByte & 0x7F;
    // The low 7 bits are a count; bit 7 means minutes instead of seconds. 0x05 gives 5,000 ms and
    // 0x85 gives 300,000 ms.
    return (pmc.rateByte & 0x80 ? units * 60 : units) * 1000;
}

// Holds the BIOS lock except while waiting and while raising an event. With a period of 0 it
// sleeps until RestartPmcEventsLocked or StopPmcEvents notifies it.
void TickerLoop() {
    BiosState& st = State();
    std::unique_lock guard(st.lock);
    while (!st.tickerStop) {
        std::uint64_t period = PmcEventPeriodMs(st.pmc);
        if (period == 0) {
            st.tickerWake.wait(guard);
            continue;
        }
        std::uint64_t due = st.pmcLastEvent + period * 10'000;
        std::uint64_t now = InterruptTime100ns();
        // Missed periods are caught up one by one: pmcLastEvent moves on by one period per event,
        // so after three periods pass, three events follow in a row.
        if (now >= due) {
            st.pmcLastEvent = due;
            // The lock is released while raising so that event handlers can call back into the
            // BIOS.
            guard.unlock();
            RaiseBiosEvent(kBiosPowerMonitoringEventId, 0);
            guard.lock();
            continue;
        }
        // Short slices follow a clock that was advanced or sped up meanwhile.
        auto slice = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(10),
                                                        RealDurationFor((due - now) / 10'000 + 1));
        st.tickerWake.wait_for(guard, slice);
    }
}

// The event period starts again now; starts the thread that raises the events when they are due. With the
// BIOS lock held.
void RestartPmcEventsLocked(BiosState& st) {
    st.pmcLastEvent = InterruptTime100ns();
    // The thread is started once. When the period later drops to 0 it stays alive but idle until
    // StopPmcEvents.
    if (PmcEventPeriodMs(st.pmc) != 0 && !st.ticker.joinable()) {
        st.tickerStop = false;
        st.ticker = std::thread(TickerLoop);
    }
    st.tickerWake.notify_all();
}

std::vector<std::uint8_t> Bytes128(const std::vector<std::uint8_t>& bytes) {
    // Cuts data to 128 bytes or pads it with zeros to 128 bytes.
    std::vector<std::uint8_t> b(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 128));
    b.resize(128, 0);
    return b;
}

// Runs a power-monitoring function; nullopt when (command, function) is not one of them.
std::optional<detail::BiosAnswer> RunPmc(BiosState& st, std::uint32_t command, std::uint32_t function,
                                         const std::vector<std::uint8_t>& input) {
    // Called from CallBios with the BIOS lock held, which RestartPmcEventsLocked requires.
    BiosPowerMonitoring& pmc = st.pmc;
    bool any = pmc.firstGeneration || pmc.secondGeneration;
    // Command 1 with function 28 reads the calibration data, whatever kBiosPowerMonitoringCommand
    // is.
    bool calibration = command == 1 && function == 28;
    if (command != kBiosPowerMonitoringCommand && !calibration)
        return std::nullopt;
    detail::BiosAnswer none{kBiosNoFunctionReturnCode, {}};
    if (calibration)
        return any ? detail::BiosAnswer{0, Bytes128(pmc.calibration)} : none;
    switch (function) {
    case 0:
    case 1:
        if (!pmc.firstGeneration)
            return none;
        return detail::BiosAnswer{0, Bytes128(function == 0 ? pmc.capabilities : pmc.rawData)};
    case 3:
    case 4:
        if (!pmc.secondGeneration)
            return none;
        return detail::BiosAnswer{0, Bytes128(function == 3 ? pmc.capabilities2 : pmc.rawData2)};
    case 5:
        if (!any)
            return none;
        return detail::BiosAnswer{0, {pmc.rateByte, 0, 0, 0}};
    case 6:
        if (!any)
            return none;
        // Setting the rate needs at least one input byte; without it the call returns code 2.
        if (input.empty())
            return detail::BiosAnswer{2, {}};
        pmc.rateByte = input[0];
        RestartPmcEventsLocked(st);
        return detail::BiosAnswer{0, {}};
    default:
        return none;
    }
}

// The thread is moved out under the lock and joined outside it, because TickerLoop needs the lock
// to see tickerStop and return.
void StopPmcEvents() {
    BiosState& st = State();
    std::thread ticker;
    {
        std::lock_guard guard(st.lock);
        st.tickerStop = true;
        st.tickerWake.notify_all();
        ticker = std::move(st.ticker);
    }
    if (ticker.joinable())
        ticker.join();
}

std::vector<std::uint8_t> DefaultSmBios(const BiosSetup& s) {
    // A Wireless4 BIOS sets bit 32 of the BIOS characteristics; every other kind sets none.
    return SmBiosTableWithCharacteristics(s.kind == BiosKind::Wireless4 ? (1ull << 32) : 0);
}

void RaiseWirelessEvent() {
    RaiseBiosEvent(kBiosWirelessEventId, 0);
}

const bool g_registered = [] {
    detail::OnMachineReset([] {
        // Called before taking the lock, because StopPmcEvents takes the lock itself and joins the
        // thread.
        StopPmcEvents();
        BiosState& st = State();
        std::lock_guard guard(st.lock);
        st.setup = BiosSetup{};
        st.sign = kDefaultBiosSign;
        st.methodSizes = {0, 4, 128};
        st.instancePresent = true;
        st.smbios.reset();
        st.injected.clear();
        st.callCounts.clear();
        st.dataLength.reset();
        st.delay = std::chrono::milliseconds(0);
        st.calls.clear();
        st.inside = st.maxInside = 0;
        st.pmc = BiosPowerMonitoring{};
    });
    return true;
}();

} // namespace

void SetBios(const BiosSetup& setup) {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    // Replaces the radio setup without raising a wireless event.
    st.setup = setup;
}

BiosSetup Bios() {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    return st.setup;
}

void SetBiosSign(const std::array<std::uint8_t, 4>& sign) {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    st.sign = sign;
}

void SetBiosMethodSizes(const std::vector<std::uint32_t>& sizes) {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    st.methodSizes = sizes;
}

void SetBiosMethodInstancePresent(bool present) {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    st.instancePresent = present;
}

void SetSmBiosTables(const std::vector<std::uint8_t>& bytes, std::optional<std::uint32_t> size,
                     std::uint8_t major, std::uint8_t minor) {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    // The reported size defaults to the byte count but may be set to differ from it.
    st.smbios =
        detail::SmBiosTables{bytes, size ? *size : static_cast<std::uint32_t>(bytes.size()), major, minor};
}

std::vector<std::uint8_t> SmBiosTableWithCharacteristics(std::uint64_t characteristics) {
    // Builds an SMBIOS type 0 structure with a 0x18-byte formatted area, the 8-byte
    // characteristics at offset 10 stored little-endian, and one string. A type 127 end-of-table
    // structure follows.
    std::vector<std::uint8_t> t(0x18, 0);
    t[0] = 0;
    t[1] = 0x18;
    t[4] = 1; // vendor: string 1
    for (int i = 0; i < 8; ++i)
        t[10 + i] = static_cast<std::uint8_t>(characteristics >> (8 * i));
    const char vendor[] = "Morvane";
    t.insert(t.end(), vendor, vendor + sizeof vendor); // with its zero byte
    t.push_back(0);                                    // end of the string set
    std::vector<std::uint8_t> end = {127, 4, 0, 0, 0, 0};
    t.insert(t.end(), end.begin(), end.end());
    return t;
}

void SetBiosPowerMonitoring(const BiosPowerMonitoring& pmc) {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    st.pmc = pmc;
    // A new setup restarts the event period from now, and may start the ticker thread.
    RestartPmcEventsLocked(st);
}

BiosPowerMonitoring BiosPowerMonitoringState() {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    return st.pmc;
}

void SetBiosPowerMonitoringRawData(int generation, const std::vector<std::uint8_t>& bytes) {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    (generation == 2 ? st.pmc.rawData2 : st.pmc.rawData) = bytes;
}

void PressWirelessButton() {
    bool raise = false;
    {
        BiosState& st = State();
        std::lock_guard guard(st.lock);
        for (BiosRadio& r : st.setup.radios)
            r.hardwareButton = !r.hardwareButton;
        raise = st.setup.raiseEvents && !st.setup.radios.empty();
    }
    if (raise)
        RaiseWirelessEvent();
}

void SetLanWanSwitching(bool on) {
    bool raise = false;
    {
        BiosState& st = State();
        std::lock_guard guard(st.lock);
        for (BiosRadio& r : st.setup.radios) {
            // Only WLAN radios whose bit 0 differs from `on` change. The event is raised when at
            // least one changed and events are enabled.
            if (r.technology != RadioTechnology::Wlan || ((r.features & 1) != 0) == on)
                continue;
            r.features = static_cast<std::uint16_t>(on ? (r.features | 1) : (r.features & ~1u));
            raise = st.setup.raiseEvents;
        }
    }
    if (raise)
        RaiseWirelessEvent();
}

void SetRadioF10(std::size_t radio, bool on) {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    // An index past the last radio is ignored.
    if (radio < st.setup.radios.size())
        st.setup.radios[radio].f10 = on;
}

void InjectBiosReply(std::uint32_t command, std::uint32_t function, unsigned nth, std::uint32_t returnCode,
                     std::optional<std::vector<std::uint8_t>> bytes) {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    unsigned at = 0;
    if (nth != 0)
        at = st.callCounts[{command, function}] + nth;
    st.injected.push_back({command, function, at, returnCode, std::move(bytes)});
}

void ClearBiosReplies() {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    st.injected.clear();
}

void SetBiosWmiDataLength(std::optional<std::size_t> length) {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    st.dataLength = length;
}

void SetBiosCallDelay(std::chrono::milliseconds delay) {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    st.delay = delay;
}

std::vector<BiosCall> BiosCalls() {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    return st.calls;
}

void ClearBiosCalls() {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    st.calls.clear();
}

unsigned MaxBiosCallsInside() {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    return st.maxInside;
}

namespace detail {

// Works in two locked sections around an unlocked sleep, so concurrent callers overlap during the
// delay; two threads sleeping at once make maxInside 2.
BiosAnswer CallBios(BiosFrontEnd frontEnd, std::uint32_t command, std::uint32_t function,
                    const std::vector<std::uint8_t>& input, std::uint32_t outputSize,
                    const std::vector<std::uint8_t>& sign, bool dataGiven) {
    BiosState& st = State();
    std::chrono::milliseconds delay;
    {
        std::lock_guard guard(st.lock);
        st.inside++;
        st.maxInside = std::max(st.maxInside, st.inside);
        delay = st.delay;
    }
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    BiosAnswer answer;
    bool raise = false;
    {
        std::lock_guard guard(st.lock);
        st.inside--;
        // The count includes this call, so the first call of a pair is number 1.
        unsigned count = ++st.callCounts[{command, function}];
        // An answer armed for this very call comes before one armed for every call.
        auto matches = [&](unsigned at) {
            return std::find_if(st.injected.begin(), st.injected.end(), [&](const Injected& i) {
                return i.command == command && i.function == function && i.atCall == at;
            });
        };
        auto injected = matches(count);
        if (injected == st.injected.end())
            injected = matches(0);
        // Precedence: a WMI call with the wrong sign fails first, even when an answer is injected,
        // and the call is still counted. Injected answers come next, then power-monitoring
        // functions, then the wireless functions.
        if (frontEnd == BiosFrontEnd::Wmi &&
            !std::equal(sign.begin(), sign.end(), st.sign.begin(), st.sign.end())) {
            answer.returnCode = kBiosBadSignReturnCode;
        } else if (injected != st.injected.end()) {
            answer.returnCode = injected->returnCode;
            if (injected->bytes)
                answer.bytes = *injected->bytes;
            // One-shot answers are used up; answers armed for every call stay.
            if (injected->atCall != 0)
                st.injected.erase(injected);
        } else if (auto pmc = RunPmc(st, command, function, input)) {
            answer = std::move(*pmc);
        } else {
            bool changed = false;
            answer = Run(st.setup, command, function, input, &changed);
            // Only wireless functions that changed a radio raise the event, and only when the
            // setup allows events.
            raise = changed && st.setup.raiseEvents;
        }
        BiosCall call;
        call.frontEnd = frontEnd;
        call.command = command;
        call.function = function;
        call.input = input;
        call.sign = sign;
        call.dataGiven = dataGiven;
        call.outputSize = outputSize;
        call.returnCode = answer.returnCode;
        call.output = answer.bytes;
        call.processId = sim::CurrentProcessId();
        // Inside a served COM call, the record also keeps the method and the caller's process.
        if (const qvp::IncomingCall* incoming = qvp::CurrentIncomingCall()) {
            call.servedCall = incoming->method;
            call.servedCallerProcessId = incoming->callerProcessId;
        }
        st.calls.push_back(std::move(call));
    }
    // Raised after the lock is released, so handlers may call into the BIOS again.
    if (raise)
        RaiseWirelessEvent();
    return answer;
}

std::vector<std::uint32_t> BiosMethodSizes() {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    return st.methodSizes;
}

bool BiosMethodInstancePresent() {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    return st.instancePresent;
}

std::optional<std::size_t> BiosWmiDataLength() {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    return st.dataLength;
}

SmBiosTables SmBios() {
    BiosState& st = State();
    std::lock_guard guard(st.lock);
    if (st.smbios)
        return *st.smbios;
    // Without set tables, the default table is built from the current setup and reported as
    // version 2.7.
    auto bytes = DefaultSmBios(st.setup);
    return SmBiosTables{bytes, static_cast<std::uint32_t>(bytes.size()), 2, 7};
}

} // namespace detail

} // namespace sim
