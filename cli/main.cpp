/*
 * vexlin: enable or disable one device by its device instance ID.
 *
 *	vexlin a "<device instance ID>"		enable
 *	vexlin d "<device instance ID>"		disable
 *
 * Exit status 0 on success and after the usage text, 1 when the device
 * was not found or could not be changed. Nothing goes to standard output.
 */
#include <cstdio>

#include "device_control.h"

int
main(int argc, char *argv[])
{
	if (argc == 3 && (argv[1][0] == 'a' || argv[1][0] == 'd')) {
		if (SetDeviceStateById(argv[2], argv[1][0] == 'a'))
			return 0;
		fprintf(stderr, "Device not found\n");
		return 1;
	}
	fprintf(stderr, "vexlin " VEXLIN_VERSION
	    " - enables or disables a device by its instance ID"
	    " (c) the vexlin authors\n");
	fprintf(stderr, "Usage: vexlin a/d \"Device_Instance_ID\"\n");
	return 0;
}
