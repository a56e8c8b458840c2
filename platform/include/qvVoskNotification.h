// The framework's notification component qvVoskNotification: on-screen displays and notices, which may
// start a program.
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "unknwn.h"
#include "wtypes.h"

struct IqvVoskNotification : public IUnknown {
    // Shows a notice. `pSlot` is the caller's variable for this kind of display (0 at first); the
    // component keeps its display id there. When `bstrProgram` is given, the component starts that
    // program with `bstrArgument` as its command line.
    virtual HRESULT STDMETHODCALLTYPE Show(LONG* pSlot, BSTR bstrIcon, BSTR bstrTitle, BSTR bstrMessage,
                                           BSTR bstrProgram, BSTR bstrArgument) = 0;
    // Shows a level display of `lLevel` (0 to 100) between an icon for the low and one for the high end.
    virtual HRESULT STDMETHODCALLTYPE ShowLevel(LONG* pSlot, LONG lLevel, BSTR bstrIconLow,
                                                BSTR bstrIconHigh) = 0;
};
QV_UUID(IqvVoskNotification, "E99CE6BF-EFA4-4425-87B1-EB50F1BCD0F5");
inline constexpr IID IID_IqvVoskNotification = __uuidof(IqvVoskNotification);

struct qvVoskNotification;
QV_UUID(qvVoskNotification, "504AB827-DB5C-49C9-AFE2-3E97ECFC8C01");
inline constexpr CLSID CLSID_qvVoskNotification = __uuidof(qvVoskNotification);
