// The configuration manager: device nodes and their status.
#pragma once

#include "winnt.h"

typedef DWORD RETURN_TYPE;
typedef RETURN_TYPE CONFIGRET;
typedef DWORD DEVNODE, DEVINST;
typedef DEVNODE *PDEVNODE, *PDEVINST;
typedef WCHAR* DEVINSTID_W;

#define MAX_DEVICE_ID_LEN 200

// CM_Locate_DevNodeW flags: NORMAL finds present devices only, PHANTOM also those that are not present.
#define CM_LOCATE_DEVNODE_NORMAL 0x00000000
#define CM_LOCATE_DEVNODE_PHANTOM 0x00000001

#define CR_SUCCESS 0x00000000
#define CR_DEFAULT 0x00000001
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_INVALID_DEVINST CR_INVALID_DEVNODE
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_NO_SUCH_DEVINST CR_NO_SUCH_DEVNODE
#define CR_FAILURE 0x00000013
#define CR_NO_SUCH_VALUE 0x00000025
#define CR_BUFFER_SMALL 0x0000001A

// Device node status bits.
#define DN_ROOT_ENUMERATED 0x00000001
#define DN_DRIVER_LOADED 0x00000002
#define DN_ENUM_LOADED 0x00000004
#define DN_STARTED 0x00000008
#define DN_MANUAL 0x00000010
#define DN_NEED_TO_ENUM 0x00000020
#define DN_HAS_PROBLEM 0x00000400
#define DN_DISABLEABLE 0x00002000
#define DN_REMOVABLE 0x00004000
#define DN_NT_ENUMERATOR 0x00400000
#define DN_NT_DRIVER 0x00800000
#define DN_NO_SHOW_IN_DM 0x40000000

// Device problems.
#define CM_PROB_NOT_CONFIGURED 0x00000001
#define CM_PROB_FAILED_START 0x0000000A
#define CM_PROB_DISABLED 0x00000016

// Configuration flags of a device (SPDRP_CONFIGFLAGS).
#define CONFIGFLAG_DISABLED 0x00000001
#define CONFIGFLAG_REMOVED 0x00000002
#define CONFIGFLAG_MANUAL_INSTALL 0x00000004
#define CONFIGFLAG_IGNORE_BOOT_LC 0x00000008
#define CONFIGFLAG_NET_BOOT 0x00000010
#define CONFIGFLAG_REINSTALL 0x00000020
#define CONFIGFLAG_FAILEDINSTALL 0x00000040
#define CONFIGFLAG_CANTSTOPACHILD 0x00000080
#define CONFIGFLAG_OKREMOVEROM 0x00000100
#define CONFIGFLAG_NOREMOVEEXIT 0x00000200
#define CONFIGFLAG_FINISH_INSTALL 0x00000400
#define CONFIGFLAG_NEEDS_FORCED_CONFIG 0x00000800

extern "C" {
CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                       ULONG ulFlags);
// The tree of present device nodes: the first child, the next sibling, the parent (CR_NO_SUCH_DEVNODE when
// there is none).
CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET WINAPI CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
// The device instance id of a node: its length without the terminator, and the id (CR_BUFFER_SMALL when the
// id and its terminator do not fit in BufferLen characters).
CONFIGRET WINAPI CM_Get_Device_ID_Size(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags);
// The node of a device instance id (null or empty: the root).
CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags);
}

#define CM_Get_Device_ID CM_Get_Device_IDW
#define CM_Locate_DevNode CM_Locate_DevNodeW
