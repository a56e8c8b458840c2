// Native Wi-Fi: the client handle of the machine's WLAN service, its interfaces and their radio state.
#pragma once

#include "winnt.h"
#include "winerror.h"

// Client versions for the dwClientVersion argument of WlanOpenHandle; the version the service
// agrees to comes back through pdwNegotiatedVersion.
#define WLAN_API_VERSION_1_0 0x00000001
#define WLAN_API_VERSION_2_0 0x00000002
// Capacity in WCHARs of strInterfaceDescription, so a description holds at most 255 characters
// plus its terminator.
#define WLAN_MAX_NAME_LENGTH 256
// Capacity of the PhyRadioState array of WLAN_RADIO_STATE; dwNumberOfPhys tells how many of those
// entries are filled.
#define WLAN_MAX_PHY_INDEX 64

// Values are fixed explicitly, so a zeroed WLAN_INTERFACE_INFO reads as not_ready.
typedef enum _WLAN_INTERFACE_STATE {
    wlan_interface_state_not_ready = 0,
    wlan_interface_state_connected = 1,
    wlan_interface_state_ad_hoc_network_formed = 2,
    wlan_interface_state_disconnecting = 3,
    wlan_interface_state_disconnected = 4,
    wlan_interface_state_associating = 5,
    wlan_interface_state_discovering = 6,
    wlan_interface_state_authenticating = 7
} WLAN_INTERFACE_STATE,
    *PWLAN_INTERFACE_STATE;

typedef struct _WLAN_INTERFACE_INFO {
    GUID InterfaceGuid;
    WCHAR strInterfaceDescription[WLAN_MAX_NAME_LENGTH];
    WLAN_INTERFACE_STATE isState;
} WLAN_INTERFACE_INFO, *PWLAN_INTERFACE_INFO;

// A variable-length list: InterfaceInfo is declared with one element, but dwNumberOfItems entries
// follow in the block that WlanEnumInterfaces hands out. Index past the first only up to
// dwNumberOfItems, and release the whole block with WlanFreeMemory.
typedef struct _WLAN_INTERFACE_INFO_LIST {
    DWORD dwNumberOfItems;
    DWORD dwIndex;
    WLAN_INTERFACE_INFO InterfaceInfo[1];
} WLAN_INTERFACE_INFO_LIST, *PWLAN_INTERFACE_INFO_LIST;

// unknown is 0, so a zero-initialised WLAN_PHY_RADIO_STATE reports both its software and hardware
// state as unknown.
typedef enum _DOT11_RADIO_STATE {
    dot11_radio_state_unknown = 0,
    dot11_radio_state_on = 1,
    dot11_radio_state_off = 2
} DOT11_RADIO_STATE,
    *PDOT11_RADIO_STATE;

// Each PHY of an interface reports a software state and a hardware state separately; dwPhyIndex
// names the PHY the entry belongs to.
typedef struct _WLAN_PHY_RADIO_STATE {
    DWORD dwPhyIndex;
    DOT11_RADIO_STATE dot11SoftwareRadioState;
    DOT11_RADIO_STATE dot11HardwareRadioState;
} WLAN_PHY_RADIO_STATE, *PWLAN_PHY_RADIO_STATE;

typedef struct _WLAN_RADIO_STATE {
    DWORD dwNumberOfPhys;
    WLAN_PHY_RADIO_STATE PhyRadioState[WLAN_MAX_PHY_INDEX];
} WLAN_RADIO_STATE, *PWLAN_RADIO_STATE;

// Only the first value is explicit, so the rest count up by one: autoconf_enabled is 1,
// radio_state is 4 and current_connection is 7. Moving an entry would change the numbers the
// service receives.
typedef enum _WLAN_INTF_OPCODE {
    wlan_intf_opcode_autoconf_start = 0x000000000,
    wlan_intf_opcode_autoconf_enabled,
    wlan_intf_opcode_background_scan_enabled,
    wlan_intf_opcode_media_streaming_mode,
    wlan_intf_opcode_radio_state,
    wlan_intf_opcode_bss_type,
    wlan_intf_opcode_interface_state,
    wlan_intf_opcode_current_connection,
} WLAN_INTF_OPCODE,
    *PWLAN_INTF_OPCODE;

typedef enum _WLAN_OPCODE_VALUE_TYPE {
    wlan_opcode_value_type_query_only = 0,
    wlan_opcode_value_type_set_by_group_policy,
    wlan_opcode_value_type_set_by_user,
    wlan_opcode_value_type_invalid
} WLAN_OPCODE_VALUE_TYPE,
    *PWLAN_OPCODE_VALUE_TYPE;

// Notifications of the WLAN service: sources, the MSM codes and the data a callback receives (for a radio
// state change: the WLAN_PHY_RADIO_STATE of the PHY, alive for the call).
#define WLAN_NOTIFICATION_SOURCE_NONE 0x00000000
// Each source is its own bit, so a caller ORs several of them into dwNotifSource; ALL covers every
// one listed.
#define WLAN_NOTIFICATION_SOURCE_ONEX 0x00000004
#define WLAN_NOTIFICATION_SOURCE_ACM 0x00000008
#define WLAN_NOTIFICATION_SOURCE_MSM 0x00000010
#define WLAN_NOTIFICATION_SOURCE_SECURITY 0x00000020
#define WLAN_NOTIFICATION_SOURCE_IHV 0x00000040
#define WLAN_NOTIFICATION_SOURCE_HNWK 0x00000080
#define WLAN_NOTIFICATION_SOURCE_ALL 0x0000FFFF

// Codes run from start (0) to end (15) with nothing skipped; radio_state_change is 7. start and
// end mark the range rather than events.
typedef enum _WLAN_NOTIFICATION_MSM {
    wlan_notification_msm_start = 0,
    wlan_notification_msm_associating,
    wlan_notification_msm_associated,
    wlan_notification_msm_authenticating,
    wlan_notification_msm_connected,
    wlan_notification_msm_roaming_start,
    wlan_notification_msm_roaming_end,
    wlan_notification_msm_radio_state_change,
    wlan_notification_msm_signal_quality_change,
    wlan_notification_msm_disassociating,
    wlan_notification_msm_disconnected,
    wlan_notification_msm_peer_join,
    wlan_notification_msm_peer_leave,
    wlan_notification_msm_adapter_removal,
    wlan_notification_msm_adapter_operation_mode_change,
    wlan_notification_msm_end
} WLAN_NOTIFICATION_MSM,
    *PWLAN_NOTIFICATION_MSM;

// NotificationCode is read against NotificationSource; for the MSM source it is a
// WLAN_NOTIFICATION_MSM value. pData points to dwDataSize bytes.
typedef struct _L2_NOTIFICATION_DATA {
    DWORD NotificationSource;
    DWORD NotificationCode;
    GUID InterfaceGuid;
    DWORD dwDataSize;
    PVOID pData;
} L2_NOTIFICATION_DATA, *PL2_NOTIFICATION_DATA;
typedef L2_NOTIFICATION_DATA WLAN_NOTIFICATION_DATA, *PWLAN_NOTIFICATION_DATA;

// The second argument is the pCallbackContext given to WlanRegisterNotification.
typedef VOID(WINAPI* WLAN_NOTIFICATION_CALLBACK)(PWLAN_NOTIFICATION_DATA, PVOID);

extern "C" {
// The handle returned in phClientHandle is passed to every call below and ends with
// WlanCloseHandle.
DWORD WINAPI WlanOpenHandle(DWORD dwClientVersion, PVOID pReserved, PDWORD pdwNegotiatedVersion,
                            PHANDLE phClientHandle);
DWORD WINAPI WlanCloseHandle(HANDLE hClientHandle, PVOID pReserved);
DWORD WINAPI WlanEnumInterfaces(HANDLE hClientHandle, PVOID pReserved,
                                PWLAN_INTERFACE_INFO_LIST* ppInterfaceList);
// On success *ppData points to a block of *pdwDataSize bytes that the caller frees with
// WlanFreeMemory. For radio_state that block is a WLAN_RADIO_STATE.
DWORD WINAPI WlanQueryInterface(HANDLE hClientHandle, const GUID* pInterfaceGuid, WLAN_INTF_OPCODE OpCode,
                                PVOID pReserved, PDWORD pdwDataSize, PVOID* ppData,
                                PWLAN_OPCODE_VALUE_TYPE pWlanOpcodeValueType);
// Unlike a query, the caller owns pData, and dwDataSize gives its length in bytes.
DWORD WINAPI WlanSetInterface(HANDLE hClientHandle, const GUID* pInterfaceGuid, WLAN_INTF_OPCODE OpCode,
                              DWORD dwDataSize, const PVOID pData, PVOID pReserved);
// Releases the blocks returned by WlanEnumInterfaces and WlanQueryInterface.
VOID WINAPI WlanFreeMemory(PVOID pMemory);
// Replaces the client's registration (source NONE ends it); unregistering waits for the client's
// notification in flight.
DWORD WINAPI WlanRegisterNotification(HANDLE hClientHandle, DWORD dwNotifSource, BOOL bIgnoreDuplicate,
                                      WLAN_NOTIFICATION_CALLBACK funcCallback, PVOID pCallbackContext,
                                      PVOID pReserved, PDWORD pdwPrevNotifSource);
}
