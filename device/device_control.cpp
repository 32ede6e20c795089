/*
 * Device search and state change over the device-installation interface.
 * The same source serves Windows and the simulated platform.
 */
#include "device_control.h"

#include <cstdio>
#include <cstring>

#define ID_BUFFER_LEN 1024

bool
SetDeviceStateById(const char *wantedId, bool enable)
{
	HDEVINFO devs = SetupDiGetClassDevsA(NULL, NULL, NULL,
	    DIGCF_PRESENT | DIGCF_ALLCLASSES);
	if (devs == INVALID_HANDLE_VALUE)
		return false;

	SP_DEVINFO_DATA dev;
	memset(&dev, 0, sizeof(dev));
	dev.cbSize = sizeof(dev);
	bool found = false;
	DWORD foundIndex = 0;
	for (DWORD index = 0; SetupDiEnumDeviceInfo(devs, index, &dev); index++) {
		if (DeviceIdMatches(dev.DevInst, wantedId)) {
			foundIndex = index;
			found = true;
		}
	}
	/*
	 * The walk stops at its first failed read. Only the end of the set
	 * makes it complete: after any other error a later element might
	 * have matched, so nothing is changed.
	 */
	DWORD walkEnd = GetLastError();
	bool walkClean = walkEnd == ERROR_SUCCESS || walkEnd == ERROR_NO_MORE_ITEMS;

	bool changed = found && walkClean &&
	    ChangeDeviceState(enable ? DICS_ENABLE : DICS_DISABLE, foundIndex, devs);
	bool released = SetupDiDestroyDeviceInfoList(devs) != FALSE;
	return changed && released;
}

bool
DeviceIdMatches(DEVINST node, const char *wantedId)
{
	char id[ID_BUFFER_LEN];

	if (CM_Get_Device_IDA(node, id, ID_BUFFER_LEN, 0) != CR_SUCCESS)
		return false;
	return strcmp(id, wantedId) == 0;
}

bool
ChangeDeviceState(DWORD stateCode, DWORD memberIndex, HDEVINFO devs)
{
	SP_DEVINFO_DATA dev;
	memset(&dev, 0, sizeof(dev));
	dev.cbSize = sizeof(dev);
	if (!SetupDiEnumDeviceInfo(devs, memberIndex, &dev)) {
		fprintf(stderr, "Error: EnumDeviceInfo\n");
		return false;
	}

	/*
	 * Each call replaces the element's class-install parameters, so the
	 * configuration-specific scope is the one in force when the class
	 * installer runs.
	 */
	const DWORD scopes[] = { DICS_FLAG_GLOBAL, DICS_FLAG_CONFIGSPECIFIC };
	const char *const refused[] = {
		"SetClassInstallParams (1)\n", "SetClassInstallParams (2)\n"
	};
	SP_PROPCHANGE_PARAMS change;
	memset(&change, 0, sizeof(change));
	for (int i = 0; i < 2; i++) {
		change.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
		change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
		change.StateChange = stateCode;
		change.Scope = scopes[i];
		change.HwProfile = 0;
		if (!SetupDiSetClassInstallParamsA(devs, &dev,
		    &change.ClassInstallHeader, sizeof(change))) {
			fprintf(stderr, "%s", refused[i]);
			return false;
		}
	}

	if (!SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, devs, &dev)) {
		fprintf(stderr, "SetClassInstallParams (3)\n");
		return false;
	}

	SP_DEVINSTALL_PARAMS_A install;
	memset(&install, 0, sizeof(install));
	install.cbSize = sizeof(install);
	if (SetupDiGetDeviceInstallParamsA(devs, &dev, &install) &&
	    (install.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0)
		fprintf(stderr, "SetClassInstallParams\n");
	return true;
}
