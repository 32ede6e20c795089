/*
 * Ties the simulated platform's device table and call trace to files named by environment
 * variables. LoadForProcess opens the trace, then locks, reads and parses the device file, and
 * keeps its raw lines in one shared Store. StoreForProcess puts a changed device back into those
 * lines and replaces the file, leaving comments and other lines as they were. It therefore relies
 * on the line numbers the parser gave each device, until ForgetProcessFile resets the Store.
 */
#include "device_store.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"

namespace sim {

namespace {

const char kDevicesVariable[] = "VEXLIN_SIM_DEVICES";
const char kTraceVariable[] = "VEXLIN_SIM_TRACE";

struct Store {
	std::string path;		/* empty: the built-in table */
	std::vector<std::string> lines;	/* as read, line ends included */
	FILE *trace = nullptr;
};

Store store;

// Status 2 keeps a broken simulation setup apart from the 0 and 1 that the tool itself returns.
[[noreturn]] void
quit(const std::string &why)
{
	fprintf(stderr, "vexlin: simulated %s\n", why.c_str());
	exit(2);
}

std::vector<std::string>
splitLines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		end = end == std::string::npos ? text.size() : end + 1;
		lines.push_back(text.substr(start, end - start));
		start = end;
	}
	return lines;
}

// A variable set to nothing counts as not set.
const char *
variable(const char *name)
{
	const char *value = getenv(name);
	return value != nullptr && *value != '\0' ? value : nullptr;
}

/* Binary mode: the trace's lines end in LF on every host. */
void
openTrace()
{
	const char *path = variable(kTraceVariable);
	if (path == nullptr)
		return;
	store.trace = fopen(path, "ab");
	if (store.trace == nullptr)
		quit(std::string("trace file ") + path + ": cannot be opened");
}

}

void
LoadForProcess(Table *table)
{
	host::Prepare();
	openTrace();
	const char *path = variable(kDevicesVariable);
	if (path == nullptr) {
		*table = BuiltInTable();
		return;
	}
	store.path = path;
	std::string text, error;
	if (!host::LockAndRead(store.path, &text, &error))
		quit("device file " + store.path + ": " + error);
	if (!ParseTable(text, table, &error))
		quit("device file " + store.path + ", " + error);
	store.lines = splitLines(text);
}

bool
StoreForProcess(const Table &table, size_t index)
{
	if (store.path.empty())
		return true;
	const Device &d = table.devices[index];
	std::vector<std::string> lines = store.lines;
	// Device lines count from 1, the vector from 0. The line keeps its CR LF if it had one; a last
	// line without an end gains an LF.
	std::string &line = lines[(size_t)d.line - 1];
	bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
	line = FormatDevice(d) + (crlf ? "\r\n" : "\n");
	std::string text;
	for (const std::string &l : lines)
		text += l;
	if (!host::Replace(store.path, text))
		return false;
	// The kept lines change only after the file was replaced, so a failed write leaves both in the
	// old state.
	store.lines = lines;
	return true;
}

void
ForgetProcessFile()
{
	host::Unlock();
	if (store.trace != nullptr)
		fclose(store.trace);
	store = Store();
}

bool
Tracing()
{
	return store.trace != nullptr;
}

/* Flushed at once, so that a run that dies still shows its last call. */
void
Trace(const std::string &call)
{
	// Needs an open trace, so callers ask Tracing first.
	fputs(call.c_str(), store.trace);
	fputc('\n', store.trace);
	fflush(store.trace);
}

}
