// WMI: the locator, namespaces (IWbemServices), class objects and instances, enumerators, and the
// object sink of asynchronous calls.
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "unknwn.h"
#include "wtypes.h"
#include "oaidl.h"

#ifndef WBEM_E_NOT_EVENT_CLASS
// Defined only when winerror.h has not defined it, so an existing definition wins;
// _HRESULT_TYPEDEF_ gives the literal the HRESULT type.
#define WBEM_E_NOT_EVENT_CLASS _HRESULT_TYPEDEF_(0x80041050L)
#endif

// A CIMTYPE carries one value of CIMTYPE_ENUMERATION, possibly ORed with CIM_FLAG_ARRAY.
typedef LONG CIMTYPE;

// Most values equal VARTYPE codes: CIM_SINT16 2 is VT_I2, CIM_SINT32 3 VT_I4, CIM_REAL32 4 VT_R4,
// CIM_REAL64 5 VT_R8, CIM_STRING 8 VT_BSTR, CIM_BOOLEAN 11 VT_BOOL, CIM_OBJECT 13 VT_UNKNOWN, and
// 16 to 21 VT_I1 to VT_UI8; CIM_DATETIME, CIM_REFERENCE and CIM_CHAR16 (101 to 103) have no
// VARTYPE twin.
typedef enum tag_CIMTYPE_ENUMERATION {
    // 0xfff lies outside every other value here, so it cannot be mistaken for a real type.
    CIM_ILLEGAL = 0xfff,
    CIM_EMPTY = 0,
    CIM_SINT8 = 16,
    CIM_UINT8 = 17,
    CIM_SINT16 = 2,
    CIM_UINT16 = 18,
    CIM_SINT32 = 3,
    CIM_UINT32 = 19,
    CIM_SINT64 = 20,
    CIM_UINT64 = 21,
    CIM_REAL32 = 4,
    CIM_REAL64 = 5,
    CIM_BOOLEAN = 11,
    CIM_STRING = 8,
    CIM_DATETIME = 101,
    CIM_REFERENCE = 102,
    CIM_CHAR16 = 103,
    CIM_OBJECT = 13,
    // ORed onto an element type for arrays: CIM_STRING | CIM_FLAG_ARRAY is 0x2008, and type &
    // ~CIM_FLAG_ARRAY gives the element type back; 0x2000 is also the value of VT_ARRAY.
    CIM_FLAG_ARRAY = 0x2000
} CIMTYPE_ENUMERATION;

// Names with value 0 (RETURN_WBEM_COMPLETE, BIDIRECTIONAL, RETURN_ERROR_OBJECT, DONT_SEND_STATUS,
// SEND_ONLY_SELECTED, RETURN_WHEN_COMPLETE) are the defaults: ORing them in changes nothing, and
// lFlags & one of them is always zero.
typedef enum tag_WBEM_GENERIC_FLAG_TYPE {
    // The usual semisynchronous call ORs this with WBEM_FLAG_FORWARD_ONLY: 0x10 | 0x20 = 0x30;
    // WBEM_RETURN_IMMEDIATELY below is the same bit.
    WBEM_FLAG_RETURN_IMMEDIATELY = 0x10,
    WBEM_FLAG_RETURN_WBEM_COMPLETE = 0,
    WBEM_FLAG_BIDIRECTIONAL = 0,
    WBEM_FLAG_FORWARD_ONLY = 0x20,
    WBEM_FLAG_NO_ERROR_OBJECT = 0x40,
    WBEM_FLAG_RETURN_ERROR_OBJECT = 0,
    WBEM_FLAG_SEND_STATUS = 0x80,
    WBEM_FLAG_DONT_SEND_STATUS = 0,
    WBEM_FLAG_ENSURE_LOCATABLE = 0x100,
    WBEM_FLAG_DIRECT_READ = 0x200,
    WBEM_FLAG_SEND_ONLY_SELECTED = 0,
    WBEM_RETURN_WHEN_COMPLETE = 0,
    WBEM_RETURN_IMMEDIATELY = 0x10,
    // Covers bits 12 to 16 (0x1000 to 0x10000); none of the flags in this enum falls inside it.
    WBEM_MASK_RESERVED_FLAGS = 0x1f000,
    WBEM_FLAG_USE_AMENDED_QUALIFIERS = 0x20000,
    WBEM_FLAG_STRONG_VALIDATION = 0x100000
} WBEM_GENERIC_FLAG_TYPE;

// Query flags share lFlags with the generic ones without overlap, since the lowest generic bit is
// 0x10: WBEM_FLAG_SHALLOW | WBEM_FLAG_FORWARD_ONLY is 0x21.
typedef enum tag_WBEM_QUERY_FLAG_TYPE {
    WBEM_FLAG_DEEP = 0,
    WBEM_FLAG_SHALLOW = 1,
    WBEM_FLAG_PROTOTYPE = 2
} WBEM_QUERY_FLAG_TYPE;

// The lTimeout of IEnumWbemClassObject::Next and Skip is a LONG, so WBEM_INFINITE arrives there as
// -1; WBEM_NO_WAIT 0 answers at once with what is ready.
typedef enum tag_WBEM_TIMEOUT_TYPE { WBEM_NO_WAIT = 0, WBEM_INFINITE = 0xffffffff } WBEM_TIMEOUT_TYPE;

// Origin lives in bits 0x20 and 0x40: flavor & WBEM_FLAVOR_MASK_ORIGIN yields 0 local, 0x20
// propagated or 0x40 system; a flavor of 0x21 gives 0x20, propagated.
typedef enum tag_WBEM_FLAVOR_TYPE {
    WBEM_FLAVOR_ORIGIN_LOCAL = 0,
    WBEM_FLAVOR_ORIGIN_PROPAGATED = 0x20,
    WBEM_FLAVOR_ORIGIN_SYSTEM = 0x40,
    WBEM_FLAVOR_MASK_ORIGIN = 0x60
} WBEM_FLAVOR_TYPE;

// Passed as lFlags of IWbemObjectSink::SetStatus; WBEM_STATUS_COMPLETE 0 marks the call that ends
// an asynchronous operation.
typedef enum tag_WBEM_STATUS_TYPE {
    WBEM_STATUS_COMPLETE = 0,
    WBEM_STATUS_REQUIREMENTS = 1,
    WBEM_STATUS_PROGRESS = 2
} WBEM_STATUS_TYPE;

// Flags for the lSecurityFlags argument of IWbemLocator::ConnectServer.
typedef enum tag_WBEM_CONNECT_OPTIONS {
    WBEM_FLAG_CONNECT_REPOSITORY_ONLY = 0x40,
    WBEM_FLAG_CONNECT_USE_MAX_WAIT = 0x80,
    WBEM_FLAG_CONNECT_PROVIDERS = 0x100
} WBEM_CONNECT_OPTIONS;

// Declared ahead because the interfaces below name them only through pointers; IWbemServices and
// IWbemObjectSink get their bodies further down.
struct IWbemQualifierSet;
struct IWbemContext;
struct IWbemCallResult;
struct IWbemServices;
struct IWbemObjectSink;

// Serves both class definitions and instances; declaration order is vtable order after the three
// IUnknown slots, so a reordered method calls the wrong slot.
struct IWbemClassObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet** ppQualSet) = 0;
    // pVal receives a VARIANT the caller owns and clears with VariantClear; pType gets the CIMTYPE
    // and plFlavor the flavor bits; lFlags is 0.
    virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                                          LONG* plFlavor) = 0;
    // pVal is read, not taken over; on an instance a Type of 0 lets the class's own property type
    // apply.
    virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
    virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR wszName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                                               SAFEARRAY** pNames) = 0;
    // Property enumeration keeps its state in the object: BeginEnumeration, then Next until it
    // answers WBEM_S_NO_MORE_DATA, then EndEnumeration; that end code is a success code, so a loop
    // testing only FAILED does not stop there.
    virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG lEnumFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Next(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType,
                                           LONG* plFlavor) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR wszProperty,
                                                              IWbemQualifierSet** ppQualSet) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** ppCopy) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetObjectText(LONG lFlags, BSTR* pstrObjectText) = 0;
    virtual HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG lFlags, IWbemClassObject** ppNewClass) = 0;
    // Called on a class object; the new instance is filled with Put and stored with
    // IWbemServices::PutInstance.
    virtual HRESULT STDMETHODCALLTYPE SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) = 0;
    virtual HRESULT STDMETHODCALLTYPE CompareTo(LONG lFlags, IWbemClassObject* pCompareTo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR wszName, BSTR* pstrClassName) = 0;
    virtual HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR strAncestor) = 0;
    // Both signatures are class objects; an instance spawned from the in-signature carries the
    // parameters for IWbemServices::ExecMethod.
    virtual HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, LONG lFlags,
                                                IWbemClassObject** ppInSignature,
                                                IWbemClassObject** ppOutSignature) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject* pInSignature,
                                                IWbemClassObject* pOutSignature) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR wszName) = 0;
    virtual HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG lEnumFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE NextMethod(LONG lFlags, BSTR* pstrName,
                                                 IWbemClassObject** ppInSignature,
                                                 IWbemClassObject** ppOutSignature) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndMethodEnumeration() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR wszMethod,
                                                            IWbemQualifierSet** ppQualSet) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR wszMethodName, BSTR* pstrClassName) = 0;
};
QV_UUID(IWbemClassObject, "DC12A681-737F-11CF-884D-00AA004B2E24");
inline constexpr IID IID_IWbemClassObject = __uuidof(IWbemClassObject);

// Next fills apObjects with up to uCount objects and writes the count to puReturned; each returned
// object holds a reference the caller releases. With uCount 10 and 3 objects left it writes 3 and
// answers WBEM_S_FALSE.
struct IEnumWbemClassObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                                           ULONG* puReturned) = 0;
    virtual HRESULT STDMETHODCALLTYPE NextAsync(ULONG uCount, IWbemObjectSink* pSink) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(LONG lTimeout, ULONG nCount) = 0;
};
QV_UUID(IEnumWbemClassObject, "027947E1-D731-11CE-A357-000000000001");
inline constexpr IID IID_IEnumWbemClassObject = __uuidof(IEnumWbemClassObject);

// Implemented by the caller of an Async method: Indicate delivers batches of objects, which the
// sink AddRefs to keep past the call, and SetStatus with WBEM_STATUS_COMPLETE ends the operation
// with its HRESULT; calls come on threads other than the caller's.
struct IWbemObjectSink : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                                                IWbemClassObject* pObjParam) = 0;
};
QV_UUID(IWbemObjectSink, "7C857801-7381-11CF-884D-00AA004B2E24");
inline constexpr IID IID_IWbemObjectSink = __uuidof(IWbemObjectSink);

// The pairs X and XAsync (GetObject, PutClass, DeleteClass, CreateClassEnum, PutInstance,
// DeleteInstance, CreateInstanceEnum, ExecQuery, ExecNotificationQuery, ExecMethod) do the same
// work; the Async form hands results to an IWbemObjectSink instead of out pointers.
struct IWbemServices : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR strNamespace, LONG lFlags, IWbemContext* pCtx,
                                                    IWbemServices** ppWorkingNamespace,
                                                    IWbemCallResult** ppResult) = 0;
    // Takes the same sink that was passed to the asynchronous call to be cancelled.
    virtual HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* pSink) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG lFlags, IWbemObjectSink** ppResponseHandler) = 0;
    // ppCallResult may be NULL for a synchronous call; the object written to ppObject is released
    // by the caller.
    virtual HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                                IWbemClassObject** ppObject,
                                                IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR strObjectPath, LONG lFlags,
                                                     IWbemContext* pCtx,
                                                     IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                               IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject* pObject, LONG lFlags,
                                                    IWbemContext* pCtx,
                                                    IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                                  IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                                       IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR strSuperclass, LONG lFlags,
                                                      IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags,
                                                           IWbemContext* pCtx,
                                                           IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                                  IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags,
                                                       IWbemContext* pCtx,
                                                       IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR strObjectPath, LONG lFlags,
                                                     IWbemContext* pCtx, IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags,
                                                          IWbemContext* pCtx,
                                                          IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR strFilter, LONG lFlags,
                                                         IWbemContext* pCtx,
                                                         IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags,
                                                              IWbemContext* pCtx,
                                                              IWbemObjectSink* pResponseHandler) = 0;
    // strQueryLanguage is "WQL"; with flags 0x30 the call returns before the results are ready and
    // the enumerator's Next waits for them.
    virtual HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                                IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery,
                                                     LONG lFlags, IWbemContext* pCtx,
                                                     IWbemObjectSink* pResponseHandler) = 0;
    // The enumerator delivers events as they happen; this call is used semisynchronously, with
    // flags 0x30.
    virtual HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery,
                                                            LONG lFlags, IWbemContext* pCtx,
                                                            IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR strQueryLanguage,
                                                                 const BSTR strQuery, LONG lFlags,
                                                                 IWbemContext* pCtx,
                                                                 IWbemObjectSink* pResponseHandler) = 0;
    // strObjectPath names the class for a static method or the instance otherwise; ppOutParams
    // receives an object whose ReturnValue property holds the method's return.
    virtual HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName,
                                                 LONG lFlags, IWbemContext* pCtx, IWbemClassObject* pInParams,
                                                 IWbemClassObject** ppOutParams,
                                                 IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName,
                                                      LONG lFlags, IWbemContext* pCtx,
                                                      IWbemClassObject* pInParams,
                                                      IWbemObjectSink* pResponseHandler) = 0;
};
QV_UUID(IWbemServices, "9556DC99-828C-11CF-A37E-00AA003240C7");
inline constexpr IID IID_IWbemServices = __uuidof(IWbemServices);

// Created with CoCreateInstance(CLSID_WbemLocator, ..., IID_IWbemLocator); ConnectServer opens a
// namespace such as ROOT\CIMV2, and NULL user and password connect as the current user.
struct IWbemLocator : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                                    const BSTR strPassword, const BSTR strLocale,
                                                    LONG lSecurityFlags, const BSTR strAuthority,
                                                    IWbemContext* pCtx, IWbemServices** ppNamespace) = 0;
};
QV_UUID(IWbemLocator, "DC12A687-737F-11CF-884D-00AA004B2E24");
inline constexpr IID IID_IWbemLocator = __uuidof(IWbemLocator);

// CreateObjectStub wraps pObject so that callbacks of an asynchronous call reach it through the
// stub; the stub, asked for IWbemObjectSink, is what goes to the Async method.
struct IUnsecuredApartment : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateObjectStub(IUnknown* pObject, IUnknown** ppStub) = 0;
};
QV_UUID(IUnsecuredApartment, "1CFABA8C-1523-11D1-AD79-00C04FD8FDFF");
inline constexpr IID IID_IUnsecuredApartment = __uuidof(IUnsecuredApartment);

// Declared without a body; it is only the tag for CLSID_WbemLocator.
struct WbemLocator;
QV_UUID(WbemLocator, "4590F811-1D3A-11D0-891F-00AA004B2E24");
inline constexpr CLSID CLSID_WbemLocator = __uuidof(WbemLocator);

struct UnsecuredApartment;
QV_UUID(UnsecuredApartment, "49BD2028-1523-11D1-AD79-00C04FD8FDFF");
inline constexpr CLSID CLSID_UnsecuredApartment = __uuidof(UnsecuredApartment);
