// WMI scripting objects: SWbemDateTime, the conversion between CIM datetime texts and other time forms.
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "unknwn.h"
#include "wtypes.h"
#include "oaidl.h"

// Declaration order is the vtable order after the IDispatch slots, so moving or removing a method
// sends calls into the component to the wrong slot.
struct ISWbemDateTime : public IDispatch {
    // Each property is a get_/put_ pair: the getter writes through a pointer, the setter takes the
    // value; a BSTR from get_Value belongs to the caller, who frees it with SysFreeString.
    virtual HRESULT STDMETHODCALLTYPE get_Value(BSTR* strValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Value(BSTR strValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Year(long* iYear) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Year(long iYear) = 0;
    // Each field has its own Specified flag; a VARIANT_BOOL is VARIANT_TRUE (-1) for true, not 1.
    virtual HRESULT STDMETHODCALLTYPE get_YearSpecified(VARIANT_BOOL* bYearSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_YearSpecified(VARIANT_BOOL bYearSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Month(long* iMonth) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Month(long iMonth) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MonthSpecified(VARIANT_BOOL* bMonthSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MonthSpecified(VARIANT_BOOL bMonthSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Day(long* iDay) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Day(long iDay) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DaySpecified(VARIANT_BOOL* bDaySpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DaySpecified(VARIANT_BOOL bDaySpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Hours(long* iHours) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Hours(long iHours) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_HoursSpecified(VARIANT_BOOL* bHoursSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_HoursSpecified(VARIANT_BOOL bHoursSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Minutes(long* iMinutes) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Minutes(long iMinutes) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MinutesSpecified(VARIANT_BOOL* bMinutesSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MinutesSpecified(VARIANT_BOOL bMinutesSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Seconds(long* iSeconds) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Seconds(long iSeconds) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SecondsSpecified(VARIANT_BOOL* bSecondsSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_SecondsSpecified(VARIANT_BOOL bSecondsSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Microseconds(long* iMicroseconds) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Microseconds(long iMicroseconds) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MicrosecondsSpecified(VARIANT_BOOL* bMicrosecondsSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MicrosecondsSpecified(VARIANT_BOOL bMicrosecondsSpecified) = 0;
    // In CIM datetime text the UTC field is a signed offset in minutes.
    virtual HRESULT STDMETHODCALLTYPE get_UTC(long* iUTC) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_UTC(long iUTC) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_UTCSpecified(VARIANT_BOOL* bUTCSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_UTCSpecified(VARIANT_BOOL bUTCSpecified) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsInterval(VARIANT_BOOL* bIsInterval) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsInterval(VARIANT_BOOL bIsInterval) = 0;
    // DATE is the OLE Automation double counting days with the time of day as fraction, so 1.25 is
    // 6:00 on the day after the base day; bIsLocal picks local time over UTC.
    virtual HRESULT STDMETHODCALLTYPE GetVarDate(VARIANT_BOOL bIsLocal, DATE* dVarDate) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetVarDate(DATE dVarDate, VARIANT_BOOL bIsLocal) = 0;
    // The file time crosses as BSTR text rather than a FILETIME structure, so callers convert it
    // to and from its 64-bit number.
    virtual HRESULT STDMETHODCALLTYPE GetFileTime(VARIANT_BOOL bIsLocal, BSTR* strFileTime) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFileTime(BSTR strFileTime, VARIANT_BOOL bIsLocal) = 0;
};
// Ties the IID to the type so __uuidof(ISWbemDateTime) resolves; the constant below reads it back.
QV_UUID(ISWbemDateTime, "5E97458A-CF77-11D3-B38F-00105A1F473A");
inline constexpr IID IID_ISWbemDateTime = __uuidof(ISWbemDateTime);

// Declared without a body here; it serves only as the tag whose __uuidof is the class id passed to
// CoCreateInstance.
struct SWbemDateTime;
QV_UUID(SWbemDateTime, "47DFBE54-CF76-11D3-B38F-00105A1F473A");
inline constexpr CLSID CLSID_SWbemDateTime = __uuidof(SWbemDateTime);
