/*
 * Device control: find a present device by its instance ID and enable or
 * disable it through its class installer.
 */
#ifndef VEXLIN_DEVICE_CONTROL_H
#define VEXLIN_DEVICE_CONTROL_H

#include "platform.h"

/* The state codes handed to the class installer are the platform's own. */
static_assert(DICS_ENABLE == 1, "DICS_ENABLE is state code 1");
static_assert(DICS_DISABLE == 2, "DICS_DISABLE is state code 2");

/*
 * Enables (enable true) or disables the last present device whose instance
 * ID equals wantedId byte for byte. True when such a device was found, the
 * walk over the present devices ended clean, the change was made and the
 * device set was released.
 */
bool SetDeviceStateById(const char *wantedId, bool enable);

/* True when the instance ID of node reads and equals wantedId exactly. */
bool DeviceIdMatches(DEVINST node, const char *wantedId);

/*
 * Has the class installer put element memberIndex of devs into stateCode
 * (DICS_ENABLE or DICS_DISABLE). Writes the failing step's message and
 * returns false, or returns true once the change was made; a change that
 * needs a restart is reported and still counts as made.
 */
bool ChangeDeviceState(DWORD stateCode, DWORD memberIndex, HDEVINFO devs);

#endif
