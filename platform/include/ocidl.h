// Connectable objects: connection-point containers, connection points and their enumerators.
#pragma once

#include "unknwn.h"
#include "wtypes.h"
#include "oaidl.h"
#include "objidl.h"

// Declared ahead so IConnectionPoint can name the container before the container is defined.
struct IConnectionPoint;
struct IConnectionPointContainer;

// One live connection: the sink that Advise was given and the cookie Advise answered for it.
typedef struct tagCONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
} CONNECTDATA, *PCONNECTDATA, *LPCONNECTDATA;

// Next copies up to cConnections entries into rgcd and sets *pcFetched to how many it gave; Skip
// moves past entries, Reset goes back to the first, and Clone makes a second enumerator at the
// same position.
struct IEnumConnections : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cConnections, LPCONNECTDATA rgcd, ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cConnections) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnections** ppEnum) = 0;
};
QV_UUID(IEnumConnections, "B196B287-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IEnumConnections = __uuidof(IEnumConnections);
typedef IEnumConnections* LPENUMCONNECTIONS;

// GetConnectionInterface answers the IID of the outgoing interface its sinks implement; Advise
// connects pUnkSink and hands back a cookie, which Unadvise takes to disconnect that same sink.
struct IConnectionPoint : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) = 0;
};
QV_UUID(IConnectionPoint, "B196B286-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IConnectionPoint = __uuidof(IConnectionPoint);
typedef IConnectionPoint* LPCONNECTIONPOINT;

// Works as IEnumConnections does, but yields the container's connection points instead of
// connections.
struct IEnumConnectionPoints : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cConnections, LPCONNECTIONPOINT* ppCP, ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cConnections) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** ppEnum) = 0;
};
QV_UUID(IEnumConnectionPoints, "B196B285-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IEnumConnectionPoints = __uuidof(IEnumConnectionPoints);
typedef IEnumConnectionPoints* LPENUMCONNECTIONPOINTS;

// FindConnectionPoint looks a point up by the IID of its outgoing interface, the same IID that the
// point's GetConnectionInterface answers.
struct IConnectionPointContainer : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};
QV_UUID(IConnectionPointContainer, "B196B284-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IConnectionPointContainer = __uuidof(IConnectionPointContainer);
typedef IConnectionPointContainer* LPCONNECTIONPOINTCONTAINER;
