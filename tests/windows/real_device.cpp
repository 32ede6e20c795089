/*
 * The program under test against a real Plug and Play manager. Creates a
 * software device of its own, has the program disable and enable it, and
 * reads the device's state from the system after each run.
 *
 *	real_device PROGRAM
 *
 * Prints one line per check. Exit status 0 when every check passed, 1 when
 * one failed, 2 on a wrong call, and 77, saying why, where it cannot test:
 * not on Windows (Wine counts as not), not elevated, or no SwDeviceCreate
 * (Windows before 8).
 */
#include <windows.h>
#include <cfgmgr32.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

const int kSkipped = 77;

/*
 * The software device interface of cfgmgr32.dll, as documented; declared
 * here because not every toolchain's headers have it, and loaded at run
 * time because Windows before 8 lacks it.
 */
typedef struct SwDevice__ *SwDevice;

// cfgmgr32.dll reads this structure directly, so the order and types of its fields must match the
// system's own and cbSize must hold its full size.
struct SwDeviceCreateInfo {
	ULONG cbSize;
	PCWSTR pszInstanceId;
	PCWSTR pszzHardwareIds;
	PCWSTR pszzCompatibleIds;
	const GUID *pContainerId;
	ULONG CapabilityFlags;
	PCWSTR pszDeviceDescription;
	PCWSTR pszDeviceLocation;
	const SECURITY_DESCRIPTOR *pSecurityDescriptor;
};

const ULONG kSilentInstall = 0x2;	/* SWDeviceCapabilitiesSilentInstall */
const ULONG kNoDisplayInUI = 0x4;	/* SWDeviceCapabilitiesNoDisplayInUI */

typedef VOID(WINAPI *SwDeviceCreated)(SwDevice device, HRESULT result,
    PVOID context, PCWSTR instanceId);
typedef HRESULT(WINAPI *SwDeviceCreateFn)(PCWSTR enumerator, PCWSTR parent,
    const SwDeviceCreateInfo *info, ULONG propertyCount,
    const void *properties, SwDeviceCreated created, PVOID context,
    SwDevice *device);
typedef VOID(WINAPI *SwDeviceCloseFn)(SwDevice device);

// Passes the outcome of the creation from the callback to main, which must not read result or id
// before done is signalled.
struct Creation {
	HANDLE done;
	HRESULT result;
	char id[MAX_DEVICE_ID_LEN + 1];
};

// Completes the creation that main started. The event is set last, after result and id have been
// written, because main reads them as soon as its wait ends.
VOID WINAPI
deviceCreated(SwDevice, HRESULT result, PVOID context, PCWSTR instanceId)
{
	Creation *c = static_cast<Creation *>(context);
	c->result = result;
	c->id[0] = '\0';
	// The length -1 converts the terminating NUL as well. If the conversion fails, its error
	// replaces the successful result, so main does not go on with an unusable ID.
	if (SUCCEEDED(result) && instanceId != NULL &&
	    WideCharToMultiByte(CP_ACP, 0, instanceId, -1, c->id,
	    (int)sizeof(c->id), NULL, NULL) == 0)
		c->result = HRESULT_FROM_WIN32(GetLastError());
	SetEvent(c->done);
}

// Raised by check for each failed check; main derives the exit status from it.
int failures = 0;

void
check(bool ok, const std::string &what)
{
	printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
	fflush(stdout);
	if (!ok)
		failures++;
}

bool
underWine()
{
	// Wine's ntdll exports this function and that of Windows does not.
	HMODULE ntdll = GetModuleHandleA("ntdll.dll");
	return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

bool
elevated()
{
	HANDLE token;
	if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
		return false;
	TOKEN_ELEVATION elevation = {};
	DWORD size = 0;
	// A token that cannot be queried counts as not elevated, which leads main to skip the test and
	// not to report failures.
	bool yes = GetTokenInformation(token, TokenElevation, &elevation,
	    sizeof(elevation), &size) && elevation.TokenIsElevated != 0;
	CloseHandle(token);
	return yes;
}

bool
windows64()
{
	SYSTEM_INFO info;
	// Unlike GetSystemInfo, this reports the machine's real architecture even to a 32-bit process
	// on 64-bit Windows.
	GetNativeSystemInfo(&info);
	return info.wProcessorArchitecture != PROCESSOR_ARCHITECTURE_INTEL;
}

/* Whether the program's file is a 32-bit x86 program, from its PE header. */
bool
program32(const char *path)
{
	HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL,
	    OPEN_EXISTING, 0, NULL);
	if (f == INVALID_HANDLE_VALUE)
		return false;
	IMAGE_DOS_HEADER dos = {};
	IMAGE_FILE_HEADER file = {};
	DWORD n = 0, signature = 0;
	// Follows the file's layout: the DOS header gives the offset of the PE signature, and the file
	// header with the machine type comes right after it. A file that cannot be read this far
	// counts as not 32-bit, and main then runs the native checks.
	bool ok = ReadFile(f, &dos, (DWORD)sizeof(dos), &n, NULL) &&
	    n == sizeof(dos) &&
	    SetFilePointer(f, dos.e_lfanew, NULL, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
	    ReadFile(f, &signature, (DWORD)sizeof(signature), &n, NULL) &&
	    ReadFile(f, &file, (DWORD)sizeof(file), &n, NULL) && n == sizeof(file);
	CloseHandle(f);
	return ok && file.Machine == IMAGE_FILE_MACHINE_I386;
}

/* The device's state as the Plug and Play manager holds it. */
bool
disabled(const char *id, bool *readable)
{
	DEVINST node;
	ULONG status = 0, problem = 0;
	*readable = CM_Locate_DevNodeA(&node, const_cast<char *>(id),
	    CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS &&
	    CM_Get_DevNode_Status(&status, &problem, node, 0) == CR_SUCCESS;
	// Other problems set DN_HAS_PROBLEM too, so the problem code must match as well. False also
	// results when the state could not be read, which the caller can tell only from readable.
	return *readable && (status & DN_HAS_PROBLEM) != 0 &&
	    problem == CM_PROB_DISABLED;
}

/* Waits a little for the state to settle to want; says whether it did. */
bool
settles(const char *id, bool want)
{
	bool readable = false;
	// Fifty tries 100 ms apart, so about five seconds before giving up.
	for (int i = 0; i < 50; i++) {
		// An unreadable device also yields false, which would pass for "not disabled" when want is
		// false; readable rules that out. It must be tested after the call that sets it.
		if (disabled(id, &readable) == want && readable)
			return true;
		Sleep(100);
	}
	return false;
}

/* An argument as the C runtime's command-line parser reads it back. */
std::string
quoted(const std::string &arg)
{
	std::string q = "\"";
	size_t slashes = 0;
	for (char c : arg) {
		// Backslashes are counted and held back, because how many must be written depends on the
		// character that follows them.
		if (c == '\\') {
			slashes++;
			continue;
		}
		// Before a quote each backslash is doubled and one more escapes the quote, so \" becomes
		// \\\". Before other characters backslashes stand for themselves.
		q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
		slashes = 0;
		q += c;
	}
	q.append(slashes * 2, '\\');
	return q + "\"";
}

HANDLE
scratchFile()
{
	// GetTempFileNameA with 0 picks an unused name and creates the file, which is then opened
	// again under that name. Any failure gives INVALID_HANDLE_VALUE, which run tests for.
	char dir[MAX_PATH], name[MAX_PATH];
	if (GetTempPathA((DWORD)sizeof(dir), dir) == 0 ||
	    GetTempFileNameA(dir, "vxl", 0, name) == 0)
		return INVALID_HANDLE_VALUE;
	// TRUE makes the handle inheritable, which the child needs to use it as its standard output or
	// error.
	SECURITY_ATTRIBUTES inherit = {sizeof(inherit), NULL, TRUE};
	return CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
	    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
	    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL);
}

std::string
readBack(HANDLE f)
{
	std::string text;
	char buf[4096];
	DWORD n;
	// The child writes through an inherited handle that shares this file position, so it stands at
	// the end of the output and must be moved back.
	SetFilePointer(f, 0, NULL, FILE_BEGIN);
	while (ReadFile(f, buf, (DWORD)sizeof(buf), &n, NULL) && n > 0)
		text.append(buf, n);
	return text;
}

// While started is false, the status and both texts hold only their defaults, so the checks test
// started first.
struct Run {
	bool started = false;
	DWORD status = 0;
	std::string out, err;
};

/* Runs the program with action and id, as the caller or with token. */
Run
run(const char *program, const char *action, const std::string &id,
    HANDLE token = NULL)
{
	Run r;
	HANDLE out = scratchFile(), err = scratchFile();
	SECURITY_ATTRIBUTES inherit = {sizeof(inherit), NULL, TRUE};
	// Standard input comes from NUL, so a program that reads it sees the end at once and does not
	// wait for a keyboard.
	HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ, &inherit,
	    OPEN_EXISTING, 0, NULL);
	// The action goes in unquoted, which is enough for the single letters passed here.
	std::string line = quoted(program) + " " + action + " " + quoted(id);
	STARTUPINFOA si = {};
	si.cb = sizeof(si);
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = in;
	si.hStdOutput = out;
	si.hStdError = err;
	PROCESS_INFORMATION pi = {};
	if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
	    in != INVALID_HANDLE_VALUE) {
		// Handle inheritance must be on, or the three standard handles in si would mean nothing in
		// the child.
		r.started = token == NULL ?
		    CreateProcessA(program, &line[0], NULL, NULL, TRUE, 0, NULL,
			NULL, &si, &pi) != FALSE :
		    CreateProcessAsUserA(token, program, &line[0], NULL, NULL,
			TRUE, 0, NULL, NULL, &si, &pi) != FALSE;
	}
	if (r.started) {
		// A program still running after a minute is ended with status 99, which no check accepts.
		// Termination is not immediate, so the second wait comes before the status and output are
		// read.
		if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
			TerminateProcess(pi.hProcess, 99);
			WaitForSingleObject(pi.hProcess, INFINITE);
		}
		GetExitCodeProcess(pi.hProcess, &r.status);
		CloseHandle(pi.hProcess);
		CloseHandle(pi.hThread);
		r.out = readBack(out);
		r.err = readBack(err);
	} else {
		printf("could not start %s: error %lu\n", line.c_str(),
		    (unsigned long)GetLastError());
	}
	// Closing the scratch files also deletes them, so this must follow readBack.
	for (HANDLE h : {out, err, in})
		if (h != INVALID_HANDLE_VALUE)
			CloseHandle(h);
	return r;
}

std::string
shown(const Run &r)
{
	std::string s = "status " + std::to_string(r.status) + ", standard error \"";
	// CR and LF are spelled out so that each check stays on one line of output.
	for (char c : r.err)
		s += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") :
		    std::string(1, c);
	return s + "\"";
}

/* The caller's own token with the Administrators group for denying only. */
HANDLE
withoutAdministrators()
{
	HANDLE own = NULL, restricted = NULL;
	SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
	PSID admins = NULL;
	if (OpenProcessToken(GetCurrentProcess(),
	    TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_QUERY, &own) &&
	    AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
	    DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins)) {
		// Listed as a SID to disable, the group can still deny access but no longer grants it.
		// DISABLE_MAX_PRIVILEGE also removes nearly all privileges.
		SID_AND_ATTRIBUTES deny = {admins, 0};
		if (!CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 1, &deny, 0,
		    NULL, 0, NULL, &restricted))
			restricted = NULL;
	}
	// The SID and the original token are freed on every path. The restricted token, or NULL after
	// a failure, goes to the caller, who closes it.
	if (admins != NULL)
		FreeSid(admins);
	if (own != NULL)
		CloseHandle(own);
	return restricted;
}

bool
quiet(const Run &r)
{
	// Accepts silence or this one exact line. The messages of refused steps differ from it by
	// their number in brackets.
	return r.err.empty() || r.err == "SetClassInstallParams\r\n";
}

bool
stepRefused(const Run &r)
{
	const char *steps[] = {
		"Error: EnumDeviceInfo\r\n", "SetClassInstallParams (1)\r\n",
		"SetClassInstallParams (2)\r\n", "SetClassInstallParams (3)\r\n",
	};
	// Exactly one step may be reported, followed by the final message; two steps or other text do
	// not match.
	for (const char *step : steps)
		if (r.err == std::string(step) + "Device not found\r\n")
			return true;
	return false;
}

void
checkNative(const char *program, const std::string &id)
{
	// The order matters: disabling and then enabling leaves the device enabled, which is the state
	// the later "unchanged" checks expect.
	Run r = run(program, "d", id);
	check(r.started && r.status == 0 && r.out.empty() && quiet(r),
	    "d: status 0, quiet (" + shown(r) + ")");
	check(settles(id.c_str(), true), "d: the device is disabled");

	r = run(program, "a", id);
	check(r.started && r.status == 0 && r.out.empty() && quiet(r),
	    "a: status 0, quiet (" + shown(r) + ")");
	check(settles(id.c_str(), false), "a: the device is no longer disabled");

	std::string lower = id;
	for (char &c : lower)
		c = (char)tolower((unsigned char)c);
	r = run(program, "d", lower);
	check(r.started && r.status == 1 && r.err == "Device not found\r\n",
	    "d in small letters: Device not found, status 1 (" + shown(r) + ")");
	check(settles(id.c_str(), false), "d in small letters: the device is unchanged");

	HANDLE token = withoutAdministrators();
	check(token != NULL, "a token without the Administrators group");
	if (token != NULL) {
		r = run(program, "d", id, token);
		check(r.started && r.status == 1 && stepRefused(r),
		    "d without administrator rights: a step refused, Device not found, "
		    "status 1 (" + shown(r) + ")");
		check(settles(id.c_str(), false),
		    "d without administrator rights: the device is unchanged");
		CloseHandle(token);
	}
}

void
checkWow64(const char *program, const std::string &id)
{
	Run r = run(program, "d", id);
	// Step 3 is the class installer call, which Windows refuses to a 32-bit process on a 64-bit
	// system. The two steps before it only store parameters, so the device must stay enabled.
	check(r.started && r.status == 1 &&
	    r.err == "SetClassInstallParams (3)\r\nDevice not found\r\n",
	    "d by a 32-bit program on 64-bit Windows: refused, status 1 (" +
	    shown(r) + ")");
	check(settles(id.c_str(), false), "d by a 32-bit program: the device is unchanged");
}

int
skip(const char *why)
{
	printf("skipped: %s\n", why);
	return kSkipped;
}

}

int
main(int argc, char *argv[])
{
	if (argc != 2) {
		fprintf(stderr, "usage: real_device PROGRAM\n");
		return 2;
	}
	const char *program = argv[1];
	if (underWine())
		return skip("running under Wine, whose SetupAPI changes no device");
	if (!elevated())
		return skip("not elevated; run it from an elevated prompt");
	HMODULE cfgmgr = LoadLibraryA("cfgmgr32.dll");
	SwDeviceCreateFn create = NULL;
	SwDeviceCloseFn closeDevice = NULL;
	if (cfgmgr != NULL) {
		// Looked up by name at run time, so the test still starts where the functions are absent
		// and can report itself skipped. The cast by way of void (*)() avoids a compiler warning
		// about unrelated function types.
		create = reinterpret_cast<SwDeviceCreateFn>(reinterpret_cast<void (*)()>(
		    GetProcAddress(cfgmgr, "SwDeviceCreate")));
		closeDevice = reinterpret_cast<SwDeviceCloseFn>(reinterpret_cast<void (*)()>(
		    GetProcAddress(cfgmgr, "SwDeviceClose")));
	}
	if (create == NULL || closeDevice == NULL)
		return skip("no SwDeviceCreate in cfgmgr32.dll (Windows 8 or later needed)");

	/* A raw device of the generic software class, needing no driver of ours. */
	Creation c = {CreateEventA(NULL, TRUE, FALSE, NULL), E_FAIL, ""};
	SwDeviceCreateInfo info = {};
	info.cbSize = sizeof(info);
	info.pszInstanceId = L"RealDeviceTest";
	// A list of strings ends with an empty one, so the literal carries its own \0 ahead of the NUL
	// the compiler adds.
	info.pszzHardwareIds = L"VexlinTest\\RealDevice\0";
	info.pszzCompatibleIds = L"SWD\\GenericRaw\0SWD\\Generic\0";
	info.CapabilityFlags = kSilentInstall | kNoDisplayInUI;
	info.pszDeviceDescription = L"vexlin test device";
	SwDevice device = NULL;
	// Success here means only that the creation has begun; its outcome comes through
	// deviceCreated.
	HRESULT hr = create(L"VexlinTest", L"HTREE\\ROOT\\0", &info, 0, NULL,
	    deviceCreated, &c, &device);
	// The order keeps c.result and c.id from being read before the callback has signalled, and
	// skips the wait of up to 30 seconds when the call itself failed.
	bool made = SUCCEEDED(hr) &&
	    WaitForSingleObject(c.done, 30000) == WAIT_OBJECT_0 &&
	    SUCCEEDED(c.result) && c.id[0] != '\0';
	char result[16];
	// Shows the call's own code if it failed, otherwise the callback's. If the callback never
	// reported, this is still the initial E_FAIL.
	snprintf(result, sizeof(result), "0x%08lX",
	    (unsigned long)(SUCCEEDED(hr) ? c.result : hr));
	check(made, std::string("software device created (HRESULT ") + result + ")");
	if (made) {
		printf("device: %s\nprogram: %s\n", c.id, program);
		// Only a 32-bit program on 64-bit Windows is expected to be refused; the other
		// combinations must really change the device.
		if (windows64() && program32(program))
			checkWow64(program, c.id);
		else
			checkNative(program, c.id);
	}
	/* Closing the handle removes the device. */
	if (device != NULL)
		closeDevice(device);
	CloseHandle(c.done);
	printf("%s\n", failures == 0 ? "all checks passed" : "some checks failed");
	return failures == 0 ? 0 : 1;
}
