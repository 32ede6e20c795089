/*
 * Prints the instance ID of every present device, one a line, as the
 * platform reports them; the Windows tests choose their devices from it.
 */
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <cstdio>

int
main()
{
	HDEVINFO devs = SetupDiGetClassDevsA(NULL, NULL, NULL,
	    DIGCF_PRESENT | DIGCF_ALLCLASSES);
	if (devs == INVALID_HANDLE_VALUE)
		return 1;
	SP_DEVINFO_DATA dev;
	dev.cbSize = sizeof(dev);
	for (DWORD i = 0; SetupDiEnumDeviceInfo(devs, i, &dev); i++) {
		char id[1024];
		if (CM_Get_Device_IDA(dev.DevInst, id, sizeof(id), 0) == CR_SUCCESS)
			printf("%s\n", id);
	}
	SetupDiDestroyDeviceInfoList(devs);
	return 0;
}
