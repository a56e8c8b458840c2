// What the event container needs of the service module: the module creates, starts and stops the event
// object of a name, and answers data requests from the sources. The module installs itself at start-up.
#pragma once

#include <windows.h>
#include <atlstr.h>
#include <oleauto.h>

class IEventContainerBackEnd {
public:
    virtual HRESULT Register(const CString& eventName) = 0;
    virtual HRESULT Unregister(const CString& eventName) = 0;
    virtual HRESULT GetData(const CString& eventName, const CString& dataValueName, VARIANT* data) = 0;
    virtual HRESULT SetData(const CString& eventName, const CString& dataValueName, VARIANT value) = 0;

protected:
    ~IEventContainerBackEnd() = default;
};
