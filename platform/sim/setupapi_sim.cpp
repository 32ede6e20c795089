/*
 * The simulated device-installation interface.
 *
 * It behaves like a careful implementation of the real one: it checks
 * every record's size, every handle and every parameter, keeps the
 * class-install parameters per element and applies those in force when the
 * class installer is called, and reports through the last-error code. Each
 * call can be made to fail, and each call is recorded.
 */
#include "platform.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "device_store.h"
#include "host.h"
#include "sim_control.h"

namespace sim {

const char *const kFunctions[] = {
	"SetupDiGetClassDevsA",
	"SetupDiEnumDeviceInfo",
	"CM_Get_Device_IDA",
	"SetupDiSetClassInstallParamsA",
	"SetupDiCallClassInstaller",
	"SetupDiGetDeviceInstallParamsA",
	"SetupDiDestroyDeviceInfoList",
	"CM_Get_DevNode_Status",
	"SetupDiGetDeviceRegistryPropertyW",
};
const size_t kFunctionCount = sizeof(kFunctions) / sizeof(kFunctions[0]);

bool
IsFunction(const std::string &name)
{
	for (size_t i = 0; i < kFunctionCount; i++)
		if (name == kFunctions[i])
			return true;
	return false;
}

namespace {

/* Indexes into kFunctions. */
enum Function {
	kGetClassDevs,
	kEnumDeviceInfo,
	kGetDeviceId,
	kSetClassInstallParams,
	kCallClassInstaller,
	kGetDeviceInstallParams,
	kDestroyDeviceInfoList,
	kGetDevNodeStatus,
	kGetDeviceRegistryProperty,
};
static_assert(sizeof(kFunctions) / sizeof(kFunctions[0]) ==
    kGetDeviceRegistryProperty + 1, "one name for each function");

/* Set handles are opaque tokens, never addresses. */
const uintptr_t kHandleBase = 0x5e700000;

/* What a class installer that could not store the change reports. */
const DWORD kWriteFault = 29;	/* ERROR_WRITE_FAULT */

/* What an element of a set holds beyond its device. */
struct Element {
	size_t device;			/* index into the device table */
	bool hasParams = false;
	SP_PROPCHANGE_PARAMS params;
	DWORD installFlags = 0;
};

/*
 * A set is its devices' table indexes; an element gets state of its own
 * only once a call names it, so that a walk touches four bytes an element.
 */
struct Set {
	unsigned number;
	std::vector<uint32_t> members;
	std::map<size_t, Element> elements;
};

struct State {
	bool ready = false;
	Table table;
	std::map<uintptr_t, Set> sets;
	unsigned setsMade = 0;
	unsigned callCounts[sizeof(kFunctions) / sizeof(kFunctions[0])] = {};
	std::vector<std::string> calls;
	bool recording = true;
	DWORD entryError = ERROR_SUCCESS;	/* the code as the call found it */
};

State &
state()
{
	static State s;
	if (!s.ready) {
		s.ready = true;
		LoadForProcess(&s.table);
	}
	return s;
}

/*
 * What every call does first: note the last-error code before anything,
 * the first call's loading of the device file included, can touch it.
 */
State &
begin()
{
	DWORD code = host::LastError();
	State &s = state();
	s.entryError = code;
	return s;
}

std::string
hex(uint32_t v)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "0x%x", (unsigned)v);
	return buf;
}

/* A set keeps its name after its release, so a late use shows as such. */
std::string
setName(HDEVINFO h)
{
	uintptr_t n = (uintptr_t)h - kHandleBase;
	if ((uintptr_t)h <= kHandleBase || n > state().setsMade)
		return "set?";
	return "set" + std::to_string(n);
}

/*
 * Calls are described lazily, so that a platform that is not recording
 * costs no more than the lookups the call itself makes.
 */
template <class Describe, class Result>
void
record(const Describe &call, const Result &result, bool traced = true)
{
	State &s = state();
	traced = traced && Tracing();
	if (!s.recording && !traced)
		return;
	std::string line = call() + " = " + result();
	if (traced)
		Trace(line);
	if (s.recording)
		s.calls.push_back(line);
}

/*
 * Counts the call, waits as long as the function is delayed, and says
 * whether an injected fault hits it.
 */
const Fault *
faultFor(Function function)
{
	State &s = state();
	unsigned n = ++s.callCounts[function];
	for (const Delay &d : s.table.delays)
		if (d.function == kFunctions[function])
			host::Pause(d.milliseconds);
	for (const Fault &f : s.table.faults)
		if (f.call == n && f.function == kFunctions[function])
			return &f;
	return nullptr;
}

template <class Describe>
BOOL
fail(const Describe &call, DWORD code)
{
	record(call, [&] { return "FALSE error=" + std::to_string(code); });
	host::SetLastError(code);
	return FALSE;
}

std::string
nothing()
{
	return "";
}

template <class Describe, class Detail = decltype(nothing)>
BOOL
succeed(const Describe &call, const Detail &detail = nothing)
{
	State &s = state();
	record(call, [&] { return "TRUE" + detail(); });
	host::SetLastError(s.table.lastError == LastError::ClearedOnSuccess ?
	    ERROR_SUCCESS : s.entryError);
	return TRUE;
}

Set *
findSet(HDEVINFO h)
{
	State &s = state();
	auto it = s.sets.find((uintptr_t)h);
	return it == s.sets.end() ? nullptr : &it->second;
}

uintptr_t
elementToken(const Set &set, size_t index)
{
	return ((uintptr_t)set.number << 24) | (uintptr_t)(index + 1);
}

/*
 * Finds the element a record filled by SetupDiEnumDeviceInfo names, or
 * says with which error the call fails.
 */
Element *
findElement(Set *set, PSP_DEVINFO_DATA data, DWORD *error)
{
	if (data == nullptr) {
		*error = ERROR_INVALID_PARAMETER;
		return nullptr;
	}
	if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
		*error = ERROR_INVALID_USER_BUFFER;
		return nullptr;
	}
	uintptr_t token = data->Reserved;
	size_t index = (size_t)(token & 0xffffff);
	if ((token >> 24) != set->number || index == 0 ||
	    index > set->members.size()) {
		*error = ERROR_INVALID_PARAMETER;
		return nullptr;
	}
	size_t device = set->members[index - 1];
	if (data->DevInst != device + 1) {
		*error = ERROR_NO_SUCH_DEVINST;
		return nullptr;
	}
	auto it = set->elements.find(index - 1);
	if (it == set->elements.end()) {
		Element e;
		e.device = device;
		memset(&e.params, 0, sizeof(e.params));
		it = set->elements.emplace(index - 1, e).first;
	}
	return &it->second;
}

/*
 * What every call on one element checks first: an injected fault, the
 * set, then the element. Parameters for a whole set are not modelled, as
 * the tool sets none.
 */
bool
enterElement(Function function, HDEVINFO h, PSP_DEVINFO_DATA data,
    Element **e, DWORD *error)
{
	if (const Fault *f = faultFor(function)) {
		*error = f->code;
		return false;
	}
	Set *set = findSet(h);
	if (set == nullptr) {
		*error = ERROR_INVALID_HANDLE;
		return false;
	}
	*e = findElement(set, data, error);
	return *e != nullptr;
}

std::string
elementName(PSP_DEVINFO_DATA data)
{
	if (data == nullptr)
		return "null";
	return "node=" + std::to_string(data->DevInst) +
	    " cbSize=" + std::to_string(data->cbSize);
}

bool
validChange(const SP_PROPCHANGE_PARAMS &p)
{
	if (p.StateChange < DICS_ENABLE || p.StateChange > DICS_STOP)
		return false;
	if (p.Scope == DICS_FLAG_CONFIGSPECIFIC)
		return p.HwProfile == 0;	/* one profile: the current one */
	if (p.Scope == DICS_FLAG_GLOBAL)
		return p.StateChange != DICS_START && p.StateChange != DICS_STOP;
	return false;
}

bool
enumeratorMatches(const std::string &id, PCSTR enumerator)
{
	if (enumerator == nullptr)
		return true;
	size_t n = strlen(enumerator);
	if (id.size() < n || (id.size() > n && id[n] != '\\'))
		return false;
	for (size_t i = 0; i < n; i++)
		if (toupper((unsigned char)id[i]) !=
		    toupper((unsigned char)enumerator[i]))
			return false;
	return true;
}

/* A class GUID the device file holds, {8-4-4-4-12}; GUID_NULL for none. */
GUID
classGuid(const std::string &text)
{
	GUID g;
	memset(&g, 0, sizeof(g));
	if (text.empty())
		return g;
	auto field = [&](size_t at, size_t digits) {
		return (uint32_t)strtoul(text.substr(at, digits).c_str(), nullptr, 16);
	};
	g.Data1 = field(1, 8);
	g.Data2 = (uint16_t)field(10, 4);
	g.Data3 = (uint16_t)field(15, 4);
	g.Data4[0] = (uint8_t)field(20, 2);
	g.Data4[1] = (uint8_t)field(22, 2);
	for (size_t i = 0; i < 6; i++)
		g.Data4[2 + i] = (uint8_t)field(25 + 2 * i, 2);
	return g;
}

/* UTF-8 as the device file holds it (checked when read), as UTF-16LE. */
void
appendUtf16(std::string *out, const std::string &text)
{
	auto unit = [&](uint32_t u) {
		out->push_back((char)(u & 0xff));
		out->push_back((char)(u >> 8));
	};
	for (size_t i = 0; i < text.size();) {
		unsigned char c = (unsigned char)text[i];
		size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
		uint32_t cp = n == 1 ? c : c & (0x7f >> n);
		for (size_t k = 1; k < n; k++)
			cp = cp << 6 | ((unsigned char)text[i + k] & 0x3f);
		i += n;
		if (cp >= 0x10000) {
			unit(0xd800 + ((cp - 0x10000) >> 10));
			unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
		} else
			unit(cp);
	}
	unit(0);
}

/*
 * A device's property as the registry holds it, or false for one it has
 * not.
 */
bool
propertyData(const Device &d, DWORD property, DWORD *type, std::string *data)
{
	const std::string *text = nullptr;
	const std::vector<std::string> *list = nullptr;
	switch (property) {
	case SPDRP_DEVICEDESC: text = &d.description; break;
	case SPDRP_HARDWAREID: list = &d.hardwareIds; break;
	case SPDRP_COMPATIBLEIDS: list = &d.compatibleIds; break;
	case SPDRP_CLASS: text = &d.cls; break;
	case SPDRP_CLASSGUID: text = &d.classGuid; break;
	case SPDRP_FRIENDLYNAME: text = &d.friendlyName; break;
	default: return false;
	}
	data->clear();
	if (text != nullptr) {
		if (text->empty())
			return false;
		*type = REG_SZ;
		appendUtf16(data, *text);
		return true;
	}
	if (list->empty())
		return false;
	*type = REG_MULTI_SZ;
	for (const std::string &s : *list)
		appendUtf16(data, s);
	data->append(2, '\0');
	return true;
}

}

void
Reset(Table table)
{
	State &s = state();
	s.table = std::move(table);
	s.sets.clear();
	s.setsMade = 0;
	for (unsigned &n : s.callCounts)
		n = 0;
	s.calls.clear();
	ForgetProcessFile();
	host::SetLastError(ERROR_SUCCESS);
}

const std::vector<Device> &
Devices()
{
	return state().table.devices;
}

size_t
OpenSets()
{
	return state().sets.size();
}

const std::vector<std::string> &
Calls()
{
	return state().calls;
}

void
RecordCalls(bool on)
{
	state().recording = on;
}

}

using namespace sim;

HDEVINFO WINAPI
SetupDiGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator, HWND hwndParent,
    DWORD Flags)
{
	State &s = begin();
	auto call = [&] {
		return std::string("SetupDiGetClassDevsA(class=") +
		    (ClassGuid ? "guid" : "null") + " enumerator=" +
		    (Enumerator ? Enumerator : "null") + " hwnd=" +
		    (hwndParent ? "set" : "null") + " flags=" + hex(Flags) + ")";
	};
	if (const Fault *f = faultFor(kGetClassDevs)) {
		fail(call, f->code);
		return INVALID_HANDLE_VALUE;
	}
	const DWORD known = DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES |
	    DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
	if ((Flags & ~known) != 0 || (Flags & DIGCF_DEVICEINTERFACE) != 0) {
		fail(call, ERROR_INVALID_FLAGS);
		return INVALID_HANDLE_VALUE;
	}
	/* Without a class, only the set of all classes can be asked for. */
	if (ClassGuid == nullptr && (Flags & DIGCF_ALLCLASSES) == 0) {
		fail(call, ERROR_INVALID_PARAMETER);
		return INVALID_HANDLE_VALUE;
	}

	Set set;
	set.number = ++s.setsMade;
	for (size_t i = 0; i < s.table.devices.size(); i++) {
		const Device &d = s.table.devices[i];
		if ((Flags & DIGCF_PRESENT) && !d.present)
			continue;
		if (!enumeratorMatches(d.id, Enumerator))
			continue;
		set.members.push_back((uint32_t)i);
	}
	uintptr_t handle = kHandleBase + set.number;
	s.sets.emplace(handle, std::move(set));
	succeed(call, [&] { return " " + setName((HDEVINFO)handle); });
	return (HDEVINFO)handle;
}

BOOL WINAPI
SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
    PSP_DEVINFO_DATA DeviceInfoData)
{
	State &s = begin();
	auto call = [&] {
		return "SetupDiEnumDeviceInfo(" + setName(DeviceInfoSet) +
		    " index=" + std::to_string(MemberIndex) + " cbSize=" +
		    (DeviceInfoData ? std::to_string(DeviceInfoData->cbSize) :
		    "null") + ")";
	};
	if (const Fault *f = faultFor(kEnumDeviceInfo))
		return fail(call, f->code);
	Set *set = findSet(DeviceInfoSet);
	if (set == nullptr)
		return fail(call, ERROR_INVALID_HANDLE);
	if (DeviceInfoData == nullptr)
		return fail(call, ERROR_INVALID_PARAMETER);
	if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
		return fail(call, ERROR_INVALID_USER_BUFFER);
	if (MemberIndex >= set->members.size())
		return fail(call, ERROR_NO_MORE_ITEMS);

	uint32_t device = set->members[MemberIndex];
	DeviceInfoData->ClassGuid = classGuid(s.table.devices[device].classGuid);
	DeviceInfoData->DevInst = (DEVINST)(device + 1);
	DeviceInfoData->Reserved = elementToken(*set, MemberIndex);
	return succeed(call, [&] { return " node=" + std::to_string(device + 1); });
}

CONFIGRET WINAPI
CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen,
    ULONG ulFlags)
{
	State &s = begin();
	auto call = [&] {
		return "CM_Get_Device_IDA(node=" + std::to_string(dnDevInst) +
		    " len=" + std::to_string(BufferLen) + " flags=" +
		    hex(ulFlags) + ")";
	};
	const Fault *f = faultFor(kGetDeviceId);
	CONFIGRET cr = CR_SUCCESS;
	if (Buffer == nullptr)
		cr = CR_INVALID_POINTER;
	else if (ulFlags != 0)
		cr = CR_INVALID_FLAG;
	else if (dnDevInst == 0 || dnDevInst > s.table.devices.size())
		cr = CR_INVALID_DEVNODE;
	else {
		/*
		 * Like the real one: as much as fits, NUL only if it fits. A
		 * read made to fail leaves the ID in the buffer all the same:
		 * a failed read promises nothing about the buffer, and only a
		 * caller that looks at the result can tell.
		 */
		const std::string &id = s.table.devices[dnDevInst - 1].id;
		if (id.size() < BufferLen) {
			memcpy(Buffer, id.c_str(), id.size() + 1);
		} else {
			memcpy(Buffer, id.data(), BufferLen);
			cr = CR_BUFFER_SMALL;
		}
	}
	if (f != nullptr)
		cr = f->code;
	record(call, [&] { return hex(cr); });
	host::SetLastError(s.entryError);
	return cr;
}

/*
 * A present device is started, or held back by being disabled or by a
 * problem of its own.
 */
CONFIGRET WINAPI
CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber,
    DEVINST dnDevInst, ULONG ulFlags)
{
	State &s = begin();
	auto call = [&] {
		return "CM_Get_DevNode_Status(node=" + std::to_string(dnDevInst) +
		    " flags=" + hex(ulFlags) + ")";
	};
	CONFIGRET cr = CR_SUCCESS;
	if (const Fault *f = faultFor(kGetDevNodeStatus))
		cr = f->code;
	else if (pulStatus == nullptr || pulProblemNumber == nullptr)
		cr = CR_INVALID_POINTER;
	else if (ulFlags != 0)
		cr = CR_INVALID_FLAG;
	else if (dnDevInst == 0 || dnDevInst > s.table.devices.size())
		cr = CR_INVALID_DEVNODE;
	else if (!s.table.devices[dnDevInst - 1].present)
		cr = CR_NO_SUCH_DEVNODE;
	else {
		const Device &d = s.table.devices[dnDevInst - 1];
		ULONG status = d.cannotDisable ? 0 : DN_DISABLEABLE;
		if (d.restartPending)
			status |= DN_NEED_RESTART;
		if (!d.enabled) {
			status |= DN_HAS_PROBLEM;
			*pulProblemNumber = CM_PROB_DISABLED;
		} else if (d.problem != 0) {
			status |= DN_HAS_PROBLEM;
			*pulProblemNumber = d.problem;
		} else {
			status |= DN_DRIVER_LOADED | DN_STARTED;
			*pulProblemNumber = 0;
		}
		*pulStatus = status;
	}
	record(call, [&] {
		if (cr != CR_SUCCESS)
			return hex(cr);
		return hex(cr) + " status=" + hex(*pulStatus) + " problem=" +
		    std::to_string(*pulProblemNumber);
	});
	host::SetLastError(s.entryError);
	return cr;
}

/*
 * Like the real one: the data and its type when the buffer holds it, and
 * the size it needs in any case; a property the device has not is
 * ERROR_INVALID_DATA.
 */
BOOL WINAPI
SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
    PSP_DEVINFO_DATA DeviceInfoData, DWORD Property, PDWORD PropertyRegDataType,
    PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize)
{
	State &s = begin();
	auto call = [&] {
		return "SetupDiGetDeviceRegistryPropertyW(" + setName(DeviceInfoSet) +
		    " " + elementName(DeviceInfoData) + " property=" + hex(Property) +
		    " size=" + std::to_string(PropertyBufferSize) + ")";
	};
	Element *e;
	DWORD error;
	if (!enterElement(kGetDeviceRegistryProperty, DeviceInfoSet, DeviceInfoData,
	    &e, &error))
		return fail(call, error);
	if (Property >= SPDRP_MAXIMUM_PROPERTY)
		return fail(call, ERROR_INVALID_REG_PROPERTY);
	if (PropertyBuffer == nullptr && PropertyBufferSize != 0)
		return fail(call, ERROR_INVALID_PARAMETER);
	DWORD type = 0;
	std::string data;
	if (!propertyData(s.table.devices[e->device], Property, &type, &data))
		return fail(call, ERROR_INVALID_DATA);
	DWORD size = (DWORD)data.size();
	if (RequiredSize != nullptr)
		*RequiredSize = size;
	if (PropertyBufferSize < size) {
		record(call, [&] {
			return "FALSE error=" + std::to_string(ERROR_INSUFFICIENT_BUFFER) +
			    " required=" + std::to_string(size);
		});
		host::SetLastError(ERROR_INSUFFICIENT_BUFFER);
		return FALSE;
	}
	if (PropertyRegDataType != nullptr)
		*PropertyRegDataType = type;
	memcpy(PropertyBuffer, data.data(), size);
	return succeed(call, [&] {
		return " type=" + std::to_string(type) + " size=" + std::to_string(size);
	});
}

BOOL WINAPI
SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet,
    PSP_DEVINFO_DATA DeviceInfoData, PSP_CLASSINSTALL_HEADER ClassInstallParams,
    DWORD ClassInstallParamsSize)
{
	begin();
	auto call = [&] {
		std::string params = "null";
		const SP_CLASSINSTALL_HEADER *h = ClassInstallParams;
		if (h != nullptr) {
			params = "{cbSize=" + std::to_string(h->cbSize) +
			    " function=" + hex(h->InstallFunction);
			if (ClassInstallParamsSize >= sizeof(SP_PROPCHANGE_PARAMS)) {
				const SP_PROPCHANGE_PARAMS *p =
				    (const SP_PROPCHANGE_PARAMS *)h;
				params += " state=" + std::to_string(p->StateChange) +
				    " scope=" + std::to_string(p->Scope) +
				    " profile=" + std::to_string(p->HwProfile);
			}
			params += "}";
		}
		return "SetupDiSetClassInstallParamsA(" +
		    setName(DeviceInfoSet) + " " + elementName(DeviceInfoData) +
		    " " + params + " size=" +
		    std::to_string(ClassInstallParamsSize) + ")";
	};
	Element *e;
	DWORD error;
	if (!enterElement(kSetClassInstallParams, DeviceInfoSet, DeviceInfoData, &e, &error))
		return fail(call, error);
	if (ClassInstallParams == nullptr) {
		if (ClassInstallParamsSize != 0)
			return fail(call, ERROR_INVALID_PARAMETER);
		e->hasParams = false;
		return succeed(call);
	}
	if (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER))
		return fail(call, ERROR_INVALID_USER_BUFFER);
	if (ClassInstallParams->InstallFunction != DIF_PROPERTYCHANGE ||
	    ClassInstallParamsSize != sizeof(SP_PROPCHANGE_PARAMS))
		return fail(call, ERROR_INVALID_PARAMETER);
	const SP_PROPCHANGE_PARAMS *p =
	    (const SP_PROPCHANGE_PARAMS *)ClassInstallParams;
	if (!validChange(*p))
		return fail(call, ERROR_INVALID_PARAMETER);
	e->params = *p;
	e->hasParams = true;
	return succeed(call);
}

BOOL WINAPI
SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
    PSP_DEVINFO_DATA DeviceInfoData)
{
	State &s = begin();
	auto call = [&] {
		return "SetupDiCallClassInstaller(" + hex(InstallFunction) +
		    " " + setName(DeviceInfoSet) + " " +
		    elementName(DeviceInfoData) + ")";
	};
	Element *e;
	DWORD error;
	if (!enterElement(kCallClassInstaller, DeviceInfoSet, DeviceInfoData, &e, &error))
		return fail(call, error);
	if (InstallFunction != DIF_PROPERTYCHANGE)
		return fail(call, ERROR_INVALID_PARAMETER);
	if (!e->hasParams)
		return fail(call, ERROR_NO_CLASSINSTALL_PARAMS);

	/*
	 * The simulated machine has one hardware profile, so the global and
	 * the configuration-specific scope act on the same state.
	 */
	Device &d = s.table.devices[e->device];
	DWORD wanted = e->params.StateChange;
	if (wanted == DICS_DISABLE && d.cannotDisable)
		return fail(call, ERROR_NOT_DISABLEABLE);
	/* One that reports success and leaves the device as it was. */
	if (d.installerIgnores)
		return succeed(call);
	if (wanted == DICS_ENABLE || wanted == DICS_DISABLE) {
		bool enabled = wanted == DICS_ENABLE;
		if (d.enabled != enabled) {
			d.enabled = enabled;
			if (!StoreForProcess(s.table, e->device)) {
				d.enabled = !enabled;
				return fail(call, kWriteFault);
			}
		}
	}
	if (d.needs == Needs::Restart)
		e->installFlags |= DI_NEEDRESTART;
	else if (d.needs == Needs::Reboot)
		e->installFlags |= DI_NEEDREBOOT;
	return succeed(call);
}

BOOL WINAPI
SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet,
    PSP_DEVINFO_DATA DeviceInfoData, PSP_DEVINSTALL_PARAMS_A DeviceInstallParams)
{
	begin();
	auto call = [&] {
		return "SetupDiGetDeviceInstallParamsA(" +
		    setName(DeviceInfoSet) + " " + elementName(DeviceInfoData) +
		    " cbSize=" + (DeviceInstallParams ?
		    std::to_string(DeviceInstallParams->cbSize) : "null") + ")";
	};
	Element *e;
	DWORD error;
	if (!enterElement(kGetDeviceInstallParams, DeviceInfoSet, DeviceInfoData, &e, &error)) {
		/*
		 * A failed read promises nothing about the record: it is left
		 * asking for a restart, so that only a caller that looks at the
		 * result can tell.
		 */
		if (DeviceInstallParams != nullptr &&
		    DeviceInstallParams->cbSize == sizeof(SP_DEVINSTALL_PARAMS_A))
			DeviceInstallParams->Flags |= DI_NEEDRESTART | DI_NEEDREBOOT;
		return fail(call, error);
	}
	if (DeviceInstallParams == nullptr)
		return fail(call, ERROR_INVALID_PARAMETER);
	if (DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
		return fail(call, ERROR_INVALID_USER_BUFFER);
	memset(DeviceInstallParams, 0, sizeof(*DeviceInstallParams));
	DeviceInstallParams->cbSize = sizeof(*DeviceInstallParams);
	DeviceInstallParams->Flags = e->installFlags;
	return succeed(call, [&] { return " flags=" + hex(e->installFlags); });
}

BOOL WINAPI
SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
	State &s = begin();
	auto call = [&] {
		return "SetupDiDestroyDeviceInfoList(" +
		    setName(DeviceInfoSet) + ")";
	};
	if (const Fault *f = faultFor(kDestroyDeviceInfoList))
		return fail(call, f->code);
	if (s.sets.erase((uintptr_t)DeviceInfoSet) == 0)
		return fail(call, ERROR_INVALID_HANDLE);
	return succeed(call);
}

/*
 * On Windows the last-error code is the kernel's, out of the layer's
 * sight; elsewhere the layer keeps it. Its reads are recorded in-process
 * only, so that a trace reads the same for every program.
 */
#ifndef _WIN32
DWORD
GetLastError(void)
{
	state();
	DWORD code = host::LastError();
	record([] { return std::string("GetLastError()"); },
	    [&] { return std::to_string(code); }, false);
	return code;
}

void
SetLastError(DWORD dwErrCode)
{
	state();
	host::SetLastError(dwErrCode);
}
#endif
