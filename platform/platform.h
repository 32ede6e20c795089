/*
 * The one place that knows which platform the device code runs on.
 *
 * On Windows this is the system's own device-installation interface
 * (SetupAPI) and configuration manager. Everywhere else it is a simulated
 * layer with the same names, types and records, so that the device code
 * builds and is tested unchanged.
 */
#ifndef VEXLIN_PLATFORM_H
#define VEXLIN_PLATFORM_H

#ifdef _WIN32
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#else
#include "sim/setupapi_sim.h"
#endif

#endif
