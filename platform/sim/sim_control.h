/*
 * Steering the simulated device-installation interface: the device table it
 * serves, the faults it injects, how it treats the last-error code, and the
 * record of every call made to it.
 */
#ifndef VEXLIN_SIM_CONTROL_H
#define VEXLIN_SIM_CONTROL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class Needs { Nothing, Restart, Reboot };

struct Device {
	std::string id;
	bool present = true;
	bool enabled = true;
	Needs needs = Needs::Nothing;	/* after a change of its state */
	int line = 0;			/* where it stands in a device file */
	bool hex = false;		/* its ID is stored in hex in any case */

	/* Its properties, UTF-8; an empty one is one it does not have. */
	std::string cls;		/* SPDRP_CLASS */
	std::string classGuid;		/* {8-4-4-4-12}, SP_DEVINFO_DATA's */
	std::vector<std::string> hardwareIds, compatibleIds;
	std::string description, friendlyName;
	uint32_t problem = 0;		/* what holds it back once enabled */
	bool restartPending = false;
	bool cannotDisable = false;
	bool installerIgnores = false;	/* its class installer changes nothing */
};

/*
 * The call'th call (counted from 1) of function fails with code: the
 * last-error code it leaves, or for CM_Get_Device_IDA the CONFIGRET it
 * returns.
 */
struct Fault {
	std::string function;
	unsigned call = 1;
	uint32_t code = 0;
};

/* Every call of function first waits milliseconds: a slow class installer. */
struct Delay {
	std::string function;
	uint32_t milliseconds = 0;
};

/* Whether a successful call sets the last-error code to 0 or leaves it. */
enum class LastError { ClearedOnSuccess, KeptOnSuccess };

struct Table {
	std::vector<Device> devices;
	std::vector<Fault> faults;
	LastError lastError = LastError::ClearedOnSuccess;
	std::vector<Delay> delays;
};

/* Every function that can be faulted or delayed, as the device code spells it. */
extern const char *const kFunctions[];
extern const size_t kFunctionCount;
bool IsFunction(const std::string &name);

/*
 * Starts the platform over with table: no sets, no calls recorded, the
 * last-error code 0. Without a Reset the platform loads itself on first use
 * from the file that VEXLIN_SIM_DEVICES names, or from BuiltInTable().
 */
void Reset(Table table);
Table BuiltInTable();

const std::vector<Device> &Devices();
size_t OpenSets();

/* The calls made since Reset, one line each with arguments and result. */
const std::vector<std::string> &Calls();
void RecordCalls(bool on);

/*
 * Device files. ParseTable fills table or, on a malformed line, says which
 * line and why in error. FormatDevice gives the line a device is stored as:
 * "device", with the ID as it is, or "hexdevice", with the ID in hex, for
 * an ID that a line cannot hold as it is. NeedsHex says which.
 * FormatProperties gives the lines of its properties that follow it, each
 * indented and ending in LF, in hex where needed as well.
 */
bool ParseTable(const std::string &text, Table *table, std::string *error);
std::string FormatDevice(const Device &device);
std::string FormatProperties(const Device &device);
bool NeedsHex(const std::string &id);

}

#endif
