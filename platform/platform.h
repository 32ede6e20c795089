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

/* The record sizes each Windows layout has, as the system checks them. */
#ifdef _WIN64
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "x64 SP_DEVINFO_DATA");
static_assert(sizeof(SP_CLASSINSTALL_HEADER) == 8, "x64 SP_CLASSINSTALL_HEADER");
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20, "x64 SP_PROPCHANGE_PARAMS");
static_assert(sizeof(SP_DEVINSTALL_PARAMS_A) == 320, "x64 SP_DEVINSTALL_PARAMS_A");
#else
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "x86 SP_DEVINFO_DATA");
static_assert(sizeof(SP_CLASSINSTALL_HEADER) == 8, "x86 SP_CLASSINSTALL_HEADER");
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20, "x86 SP_PROPCHANGE_PARAMS");
static_assert(sizeof(SP_DEVINSTALL_PARAMS_A) == 296, "x86 SP_DEVINSTALL_PARAMS_A");
#endif
#else
#include "sim/setupapi_sim.h"
#endif

#endif
