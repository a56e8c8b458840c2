// Brenlow's BIOS-call class: one BIOS call through the WMI BIOS method class for programs that may not call
// the BIOS themselves. Open to any client; the service must be running.
#pragma once

#include <atlbase.h>
#include <atlcom.h>
#include <atlmodule.h>

#include "BrenlowIds.h"
#include "IqvqCallBiosEx.h"

#include <atomic>

// Calls of qvqExecMethodEx in this process (a log aid).
extern std::atomic<LONG> g_dwCalledCounter;

class CqvqCallBiosEx : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CqvqCallBiosEx, &CLSID_qvqCallBiosEx>,
                       public IDispatchImpl<IqvqCallBiosEx> {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_QVQCALLBIOSEX)

    BEGIN_COM_MAP(CqvqCallBiosEx)
    COM_INTERFACE_ENTRY(IqvqCallBiosEx)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    STDMETHOD(qvqExecMethodEx)
    (ULONG dwCmd, ULONG dwType, ULONG dwSizeIn, ULONG dwSizeOut, ULONG* lpdwRetCode, VARIANT* lpVarDataIn,
     VARIANT* lpVarDataOut) override;
};
