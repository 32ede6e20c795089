/*
 * Simulated device-installation interface for hosts other than Windows.
 *
 * Declares the names, types, records and constants the device code uses,
 * with the layouts and values the Windows interface documents (records as
 * in the 64-bit layout, where pointers are 8 bytes). Only what the tool
 * needs is here. The behaviour lives in setupapi_sim.cpp; tests steer it
 * through sim_control.h.
 */
#ifndef VEXLIN_SETUPAPI_SIM_H
#define VEXLIN_SETUPAPI_SIM_H

#include <cstdint>

#define WINAPI
#define FALSE 0
#define TRUE 1

typedef int BOOL;
/* Fixed at 32 bits: unsigned long is 8 bytes on 64-bit Linux and would change the record sizes
   that cbSize is checked against. */
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef ULONG *PULONG;
typedef uintptr_t ULONG_PTR;
typedef uint8_t BYTE;
typedef BYTE *PBYTE;
typedef DWORD *PDWORD;
typedef char CHAR;
typedef char16_t WCHAR;		/* UTF-16, as Windows' wchar_t */
typedef WCHAR *PWSTR;
typedef const char *PCSTR;
typedef char *PSTR;
typedef void *PVOID;
typedef void *HANDLE;
typedef void *HWND;

typedef struct _GUID {
	uint32_t Data1;
	uint16_t Data2;
	uint16_t Data3;
	uint8_t Data4[8];
} GUID;

typedef PVOID HDEVINFO;
/* A node is the device's table index plus one, so zero names no device. */
typedef DWORD DEVINST;
typedef DWORD CONFIGRET;
typedef UINT DI_FUNCTION;

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define MAX_PATH 260

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_DATA 13u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_INVALID_USER_BUFFER 1784u
#define ERROR_INVALID_REG_PROPERTY 0xE0000209u
#define ERROR_NO_SUCH_DEVINST 0xE000020Bu
#define ERROR_NO_CLASSINSTALL_PARAMS 0xE0000215u
#define ERROR_NOT_DISABLEABLE 0xE0000231u

#define REG_SZ 1u
/* Each string keeps its NUL and one more NUL ends the list: "AB" and "C" take 6 UTF-16 units, 12
   bytes. */
#define REG_MULTI_SZ 7u

#define SPDRP_DEVICEDESC 0x0u
#define SPDRP_HARDWAREID 0x1u
#define SPDRP_COMPATIBLEIDS 0x2u
#define SPDRP_CLASS 0x7u
#define SPDRP_CLASSGUID 0x8u
#define SPDRP_FRIENDLYNAME 0xCu
#define SPDRP_MAXIMUM_PROPERTY 0x24u

#define CR_SUCCESS 0x0u
#define CR_INVALID_POINTER 0x3u
#define CR_INVALID_FLAG 0x4u
#define CR_INVALID_DEVNODE 0x5u
#define CR_NO_SUCH_DEVNODE 0xDu
/* The NUL needs room too: a 10-character ID read with BufferLen 10 fills the buffer, unterminated,
   and returns this. */
#define CR_BUFFER_SMALL 0x1Au

#define DIGCF_DEFAULT 0x1u
#define DIGCF_PRESENT 0x2u
#define DIGCF_ALLCLASSES 0x4u
#define DIGCF_PROFILE 0x8u
#define DIGCF_DEVICEINTERFACE 0x10u

#define DIF_PROPERTYCHANGE 0x12u

/* validChange accepts the span from DICS_ENABLE to DICS_STOP, so these values must stay
   contiguous; it refuses the last two with the global scope. */
#define DICS_ENABLE 1u
#define DICS_DISABLE 2u
#define DICS_PROPCHANGE 3u
#define DICS_START 4u
#define DICS_STOP 5u

#define DICS_FLAG_GLOBAL 1u
#define DICS_FLAG_CONFIGSPECIFIC 2u
#define DICS_FLAG_CONFIGGENERAL 4u

#define DN_DRIVER_LOADED 0x2u
#define DN_STARTED 0x8u
#define DN_LIAR 0x100u
#define DN_NEED_RESTART DN_LIAR
#define DN_HAS_PROBLEM 0x400u
#define DN_DISABLEABLE 0x2000u
#define CM_PROB_FAILED_INSTALL 0x1Cu
#define CM_PROB_NEED_RESTART 0xEu
#define CM_PROB_DISABLED 0x16u

#define DI_NEEDRESTART 0x80u
#define DI_NEEDREBOOT 0x100u

typedef struct _SP_DEVINFO_DATA {
	DWORD cbSize;
	GUID ClassGuid;
	DWORD DevInst;
	/* Set number from bit 24 up, index plus one below: the first element of set 2 is 0x2000001.
	   Callers must pass it back unchanged, or the element is not found. */
	ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_CLASSINSTALL_HEADER {
	/* Size of this header alone, 8 bytes, even inside the 20-byte SP_PROPCHANGE_PARAMS, whose full
	   size goes in ClassInstallParamsSize. */
	DWORD cbSize;
	DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;

typedef struct _SP_PROPCHANGE_PARAMS {
	SP_CLASSINSTALL_HEADER ClassInstallHeader;
	DWORD StateChange;
	DWORD Scope;
	DWORD HwProfile;
} SP_PROPCHANGE_PARAMS, *PSP_PROPCHANGE_PARAMS;

/* The caller sets cbSize before the call. Success zeroes the rest except Flags; a failed read can
   leave restart bits set, so check the result first. */
typedef struct _SP_DEVINSTALL_PARAMS_A {
	DWORD cbSize;
	DWORD Flags;
	DWORD FlagsEx;
	HWND hwndParent;
	PVOID InstallMsgHandler;
	PVOID InstallMsgHandlerContext;
	PVOID FileQueue;
	ULONG_PTR ClassInstallReserved;
	DWORD Reserved;
	CHAR DriverPath[MAX_PATH];
} SP_DEVINSTALL_PARAMS_A, *PSP_DEVINSTALL_PARAMS_A;

HDEVINFO SetupDiGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator,
    HWND hwndParent, DWORD Flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
    PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
BOOL SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet,
    PSP_DEVINFO_DATA DeviceInfoData, PSP_CLASSINSTALL_HEADER ClassInstallParams,
    DWORD ClassInstallParamsSize);
/* A property change needs parameters set earlier on the same element; they stay in force until
   replaced or cleared with a null pointer. */
BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction,
    HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet,
    PSP_DEVINFO_DATA DeviceInfoData, PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);
/* For a property the device has, a null buffer with size 0 fails with ERROR_INSUFFICIENT_BUFFER
   but stores the byte count in RequiredSize for a second call. */
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
    PSP_DEVINFO_DATA DeviceInfoData, DWORD Property, PDWORD PropertyRegDataType,
    PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize);
CONFIGRET CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen,
    ULONG ulFlags);
CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber,
    DEVINST dnDevInst, ULONG ulFlags);
/* Meaningful only after a failure: success either clears the code or restores the one from before
   the call. */
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

#endif
