// The machine's power status (AC line and battery), as GetSystemPowerStatus reports it.
#include <windows.h>

#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/session.h>

#include <mutex>

namespace {

struct PowerStatus {
    std::mutex lock;
    BYTE acLineStatus = AC_LINE_ONLINE;
    BYTE batteryFlag = BATTERY_FLAG_HIGH;
};

// Created once on first use and never freed, so the pointer captured by the reset handler stays
// valid. The handler is registered within that single initialisation, so it is registered only
// once.
PowerStatus& State() {
    static PowerStatus* state = [] {
        auto* s = new PowerStatus;
        sim::detail::OnMachineReset([s] {
            std::lock_guard guard(s->lock);
            s->acLineStatus = AC_LINE_ONLINE;
            s->batteryFlag = BATTERY_FLAG_HIGH;
        });
        return s;
    }();
    return *state;
}

// Calls State() during static initialisation, so the reset handler exists while the program
// starts, even if nothing ever asks for the power status.
const bool g_registered = (State(), true);

} // namespace

// An injected fault is checked before the arguments, so a faulted call fails with its code even
// when the pointer is null.
extern "C" BOOL WINAPI GetSystemPowerStatus(LPSYSTEM_POWER_STATUS lpSystemPowerStatus) {
    if (auto code = sim::detail::Fault("GetSystemPowerStatus")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!lpSystemPowerStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PowerStatus& s = State();
    std::lock_guard guard(s.lock);
    *lpSystemPowerStatus = SYSTEM_POWER_STATUS{};
    lpSystemPowerStatus->ACLineStatus = s.acLineStatus;
    lpSystemPowerStatus->BatteryFlag = s.batteryFlag;
    const bool known = s.batteryFlag != BATTERY_FLAG_UNKNOWN && !(s.batteryFlag & BATTERY_FLAG_NO_BATTERY);
    // The most severe bit decides the percentage. LOW|CRITICAL gives 4, LOW alone gives 25, and
    // HIGH or no severity bit gives 90. A flag that is BATTERY_FLAG_UNKNOWN or has the no-battery
    // bit gives 255.
    lpSystemPowerStatus->BatteryLifePercent = !known                                  ? 255
                                              : s.batteryFlag & BATTERY_FLAG_CRITICAL ? 4
                                              : s.batteryFlag & BATTERY_FLAG_LOW      ? 25
                                                                                      : 90;
    // Both times are reported as unknown (0xFFFFFFFF), whatever the flags say.
    lpSystemPowerStatus->BatteryLifeTime = 0xFFFFFFFF;
    lpSystemPowerStatus->BatteryFullLifeTime = 0xFFFFFFFF;
    return TRUE;
}

namespace sim {

// Values are stored as given, without checks. Any flag value later goes through the percentage
// choice in GetSystemPowerStatus.
void SetSystemPowerStatus(std::uint8_t acLineStatus, std::uint8_t batteryFlag) {
    PowerStatus& s = State();
    std::lock_guard guard(s.lock);
    s.acLineStatus = acLineStatus;
    s.batteryFlag = batteryFlag;
}

} // namespace sim
