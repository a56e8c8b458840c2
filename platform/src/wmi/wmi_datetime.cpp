// SWbemDateTime: a CIM datetime text ("yyyymmddHHMMSS.mmmmmmsUUU", sUUU the offset from UTC in minutes)
// and its conversion to an automation date, in UTC or in the machine's local time.
#include "com/class_table.h"
#include "com/object_base.h"

#include <wbemdisp.h>

#include <sim/faults.h>

#include <cwctype>
#include <optional>
#include <string>

namespace {

// Every member this class does not support returns E_NOTIMPL.
constexpr HRESULT kNotBuilt = E_NOTIMPL;

constexpr ULONGLONG kTicksPerSecond = 10'000'000;
// File time ticks are 100 ns each, so a day is 86,400 × 10,000,000 = 864,000,000,000 ticks.
constexpr ULONGLONG kTicksPerDay = 86'400 * kTicksPerSecond;
// Days from 1601-01-01 (file time 0) to 1899-12-30 (the automation date's day 0).
constexpr long kDays1601To1899 = 109'205;

class DateTime final : public qvp::ComObjectBase<ISWbemDateTime> {
public:
    // No type information is offered, and the other IDispatch members return kNotBuilt.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return kNotBuilt;
    }

    // Until put_Value succeeds, m_text is empty and the result is an empty BSTR.
    HRESULT STDMETHODCALLTYPE get_Value(BSTR* value) override {
        if (!value)
            return E_POINTER;
        *value = SysAllocString(m_text.c_str());
        return *value ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE put_Value(BSTR value) override {
        // A configured fault returns its code before the argument is checked.
        if (auto code = sim::detail::Fault("ISWbemDateTime::put_Value"))
            return static_cast<HRESULT>(*code);
        // Only text that parses is stored. A rejected value leaves the previous one in place.
        if (!value || !Parse(value))
            return WBEM_E_INVALID_SYNTAX;
        m_text = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVarDate(VARIANT_BOOL local, DATE* date) override {
        if (!date)
            return E_POINTER;
        // No value has been set yet.
        if (m_text.empty())
            return WBEM_E_FAILED;
        // Parse cannot fail here, because m_text is only ever set to text that passed it.
        Fields f = *Parse(m_text);
        // To UTC, then to the machine's local time when asked.
        SYSTEMTIME st{};
        // Parse bounds the day only to 1–31. An impossible date such as day 31 of a 30-day month
        // therefore fails in SystemTimeToFileTime. Microseconds are added after the tick
        // arithmetic.
        st.wYear = static_cast<WORD>(f.year);
        st.wMonth = static_cast<WORD>(f.month);
        st.wDay = static_cast<WORD>(f.day);
        st.wHour = static_cast<WORD>(f.hours);
        st.wMinute = static_cast<WORD>(f.minutes);
        st.wSecond = static_cast<WORD>(f.seconds);
        FILETIME ft{};
        if (!SystemTimeToFileTime(&st, &ft))
            return WBEM_E_FAILED;
        ULONGLONG ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        // One minute is 600,000,000 ticks. Subtracting the offset gives UTC, so 12:00 at +060
        // becomes 11:00. A negative offset adds through unsigned wraparound.
        ticks -= static_cast<ULONGLONG>(static_cast<LONGLONG>(f.offsetMinutes) * 600000000LL);
        ft.dwLowDateTime = static_cast<DWORD>(ticks);
        ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        // FileTimeToLocalFileTime applies the machine's current bias to the UTC time.
        if (local) {
            FILETIME localTime{};
            if (!FileTimeToLocalFileTime(&ft, &localTime))
                return WBEM_E_FAILED;
            ft = localTime;
        }
        ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        // The top bit is set only if subtracting the offset wrapped below file time 0.
        if (ticks >> 63) // before 1601 (an offset past the first day)
            return WBEM_E_FAILED;
        // Counts whole days from automation day 0. For example, exactly 109,206 days of ticks
        // gives day 1.
        const long days = static_cast<long>(ticks / kTicksPerDay) - kDays1601To1899;
        // Uses whole seconds within the day plus the parsed microseconds. For example,
        // 18:00:00.500000 gives 64,800.5 seconds, a day fraction of about 0.7500058.
        const double seconds =
            static_cast<double>((ticks % kTicksPerDay) / kTicksPerSecond) + f.microseconds / 1e6;
        *date = static_cast<double>(days) + seconds / 86400.0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_Year(long*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_Year(long) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_YearSpecified(VARIANT_BOOL*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_YearSpecified(VARIANT_BOOL) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_Month(long*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_Month(long) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_MonthSpecified(VARIANT_BOOL*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_MonthSpecified(VARIANT_BOOL) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_Day(long*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_Day(long) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_DaySpecified(VARIANT_BOOL*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_DaySpecified(VARIANT_BOOL) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_Hours(long*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_Hours(long) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_HoursSpecified(VARIANT_BOOL*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_HoursSpecified(VARIANT_BOOL) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_Minutes(long*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_Minutes(long) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_MinutesSpecified(VARIANT_BOOL*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_MinutesSpecified(VARIANT_BOOL) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_Seconds(long*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_Seconds(long) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_SecondsSpecified(VARIANT_BOOL*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_SecondsSpecified(VARIANT_BOOL) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_Microseconds(long*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_Microseconds(long) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_MicrosecondsSpecified(VARIANT_BOOL*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_MicrosecondsSpecified(VARIANT_BOOL) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_UTC(long*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_UTC(long) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_UTCSpecified(VARIANT_BOOL*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_UTCSpecified(VARIANT_BOOL) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE get_IsInterval(VARIANT_BOOL*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE put_IsInterval(VARIANT_BOOL) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE SetVarDate(DATE, VARIANT_BOOL) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE GetFileTime(VARIANT_BOOL, BSTR*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE SetFileTime(BSTR, VARIANT_BOOL) override { return kNotBuilt; }

private:
    // Every field is non-negative except offsetMinutes, which carries the sign of the offset.
    struct Fields {
        long year, month, day, hours, minutes, seconds, microseconds, offsetMinutes;
    };

    // The fields of a full datetime text; nullopt when the text is not one or names no valid time.
    static std::optional<Fields> Parse(const std::wstring& text) {
        // Requires exactly 25 characters, with '.' at index 14 and the sign at index 21. Every
        // other position must be a digit.
        if (text.size() != 25 || text[14] != L'.' || (text[21] != L'+' && text[21] != L'-'))
            return std::nullopt;
        // Reads n decimal digits starting at index at. Any non-digit fails the field.
        auto number = [&](std::size_t at, std::size_t n, long& out) {
            out = 0;
            for (std::size_t i = at; i < at + n; ++i) {
                if (!std::iswdigit(text[i]))
                    return false;
                out = out * 10 + (text[i] - L'0');
            }
            return true;
        };
        Fields f{};
        long offset = 0;
        if (!number(0, 4, f.year) || !number(4, 2, f.month) || !number(6, 2, f.day) ||
            !number(8, 2, f.hours) || !number(10, 2, f.minutes) || !number(12, 2, f.seconds) ||
            !number(15, 6, f.microseconds) || !number(22, 3, offset))
            return std::nullopt;
        // For example, "-300" gives an offsetMinutes of -300.
        f.offsetMinutes = text[21] == L'-' ? -offset : offset;
        // The year must be at least 1601, where file times begin, and a seconds value of 60 is
        // allowed. No lower bound is needed for hours, minutes or seconds, since all-digit fields
        // cannot be negative.
        if (f.year < 1601 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hours > 23 ||
            f.minutes > 59 || f.seconds > 60)
            return std::nullopt;
        return f;
    }

    // Holds the last accepted datetime text, and is empty when the object is created.
    std::wstring m_text;
};

// Registered during static initialization. Each creation of CLSID_SWbemDateTime makes a new
// DateTime.
const bool g_registered = [] {
    qvp::RegisterPlatformClass(
        CLSID_SWbemDateTime, [](REFIID riid, void** ppv) { return qvp::AnswerAs(new DateTime, riid, ppv); });
    return true;
}();

} // namespace
