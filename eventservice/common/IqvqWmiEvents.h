// Brenlow's legacy BIOS-event registration interface IqvqWmiEvents (its methods after IUnknown and
// IDispatch), implemented by the class qvqWmiEvents.
#pragma once

#include <oaidl.h>
#include <objbase.h>

struct IqvqWmiEvents : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE qvqMonitorEvents(ULONG ulState) = 0;
    virtual HRESULT STDMETHODCALLTYPE qvqRegisterEvent(BSTR bstrEventName, ULONG dwEventID,
                                                       ULONG* pulRetCode) = 0;
    virtual HRESULT STDMETHODCALLTYPE qvqUnRegisterEvent(BSTR bstrEventName, ULONG dwEventID,
                                                         ULONG* pulRetCode) = 0;
};
QV_UUID(IqvqWmiEvents, "83FD586E-8AE5-40BC-AC5E-CFC7265B2E8F");
