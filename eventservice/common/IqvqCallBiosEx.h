// Brenlow's BIOS-call COM class qvqCallBiosEx and its interface IqvqCallBiosEx (qvqExecMethodEx in slot 7,
// after IUnknown and IDispatch).
#pragma once

#include <comdef.h>
#include <comip.h>
#include <oaidl.h>
#include <objbase.h>

struct IqvqCallBiosEx : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE qvqExecMethodEx(DWORD command, DWORD commandType, DWORD inputSize,
                                                      DWORD outputSize, DWORD* biosReturnCode, VARIANT* input,
                                                      VARIANT* output) = 0;
};
QV_UUID(IqvqCallBiosEx, "D9CBB285-1825-4E6F-BE8F-327236041862");

struct qvqCallBiosEx;
QV_UUID(qvqCallBiosEx, "F5539356-2F02-40D4-999E-FA61F45FE12E");

_COM_SMARTPTR_TYPEDEF(IqvqCallBiosEx, __uuidof(IqvqCallBiosEx));
