/*
 * The simulated layer as a Windows DLL: the last-error code is kernel32's
 * own, so the program reads what the layer left with its usual
 * GetLastError, and the device file goes through the Win32 file calls.
 *
 * Windows refuses to move a file over one that another process has open,
 * and a run waiting for the lock would hold the old file open. So the
 * lock is a named mutex made from the file's full path, not a lock on the
 * file itself: it guards the name, as the lock on POSIX hosts does, and
 * the system lets go of it when the process ends.
 */
#include "host.h"

#include <windows.h>

#include <cctype>
#include <cstdio>

namespace sim {
namespace host {

namespace {

HANDLE lock = NULL;

std::string
windowsError(DWORD code)
{
	return "Windows error " + std::to_string(code);
}

std::string
mutexName(const char *fullPath)
{
	uint64_t hash = 14695981039346656037ull;	/* FNV-1a */
	for (const char *p = fullPath; *p; p++) {
		hash ^= (unsigned char)toupper((unsigned char)*p);
		hash *= 1099511628211ull;
	}
	char name[64];
	snprintf(name, sizeof(name), "Local\\vexlin-sim-%016llx",
	    (unsigned long long)hash);
	return name;
}

bool
takeLock(const std::string &path, std::string *error)
{
	char full[32768];
	DWORD n = GetFullPathNameA(path.c_str(), sizeof(full), full, NULL);
	if (n == 0 || n >= sizeof(full)) {
		*error = windowsError(GetLastError());
		return false;
	}
	lock = CreateMutexA(NULL, FALSE, mutexName(full).c_str());
	if (lock == NULL) {
		*error = windowsError(GetLastError());
		return false;
	}
	DWORD waited = WaitForSingleObject(lock, INFINITE);
	if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
		*error = windowsError(GetLastError());
		return false;
	}
	return true;
}

}

/*
 * Nothing to do: a file the layer opens is a handle of its own, never a
 * standard handle the program was started without, and a write to a
 * broken pipe already fails.
 */
void
Prepare()
{
}

bool
LockAndRead(const std::string &path, std::string *text, std::string *error)
{
	Unlock();
	if (!takeLock(path, error))
		return false;
	HANDLE f = CreateFileA(path.c_str(), GENERIC_READ,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
	    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
	if (f == INVALID_HANDLE_VALUE) {
		*error = windowsError(GetLastError());
		return false;
	}
	char buf[8192];
	DWORD n;
	bool ok;
	while ((ok = ReadFile(f, buf, sizeof(buf), &n, NULL)) && n > 0)
		text->append(buf, n);
	if (!ok)
		*error = windowsError(GetLastError());
	CloseHandle(f);
	return ok;
}

bool
Replace(const std::string &path, const std::string &text)
{
	std::string temp = path + ".new." + std::to_string(GetCurrentProcessId());
	HANDLE f = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW,
	    FILE_ATTRIBUTE_NORMAL, NULL);
	if (f == INVALID_HANDLE_VALUE)
		return false;
	DWORD done = 0;
	bool ok = true;
	while (ok && done < text.size()) {
		DWORD n = 0;
		ok = WriteFile(f, text.data() + done, (DWORD)(text.size() - done),
		    &n, NULL) && n > 0;
		done += n;
	}
	ok = ok && FlushFileBuffers(f);
	ok = CloseHandle(f) && ok;
	ok = ok && MoveFileExA(temp.c_str(), path.c_str(),
	    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
	if (!ok)
		DeleteFileA(temp.c_str());
	return ok;
}

void
Unlock()
{
	if (lock != NULL) {
		ReleaseMutex(lock);
		CloseHandle(lock);
	}
	lock = NULL;
}

void
Pause(uint32_t milliseconds)
{
	::Sleep(milliseconds);
}

uint32_t
LastError()
{
	return GetLastError();
}

void
SetLastError(uint32_t code)
{
	::SetLastError(code);
}

}
}
