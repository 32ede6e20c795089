/*
 * Runs the tool's entry on an argument vector and a simulated machine
 * decoded from the input, and checks the promises it makes on every input:
 * what it may write, the status that goes with it, the set released once
 * with nothing after it, no call after a failed step, and a device changed
 * only by a successful class installer, to the state asked for.
 */
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Aborting makes libFuzzer report the input as a crash and keep it. The platform calls are printed
// as well, since most promises are about their order.
[[noreturn]] void
broken(const char *promise, const Output &o)
{
	fprintf(stderr, "broken promise: %s\nstandard error was:\n%s\ncalls:\n",
	    promise, o.err.c_str());
	for (const std::string &c : sim::Calls())
		fprintf(stderr, "  %s\n", c.c_str());
	abort();
}

bool
startsWith(const std::string &s, const char *prefix)
{
	return s.compare(0, strlen(prefix), prefix) == 0;
}

// Outcomes are read from the recorded text of a call, so these checks depend on the wording the
// simulated layer uses for a failure.
bool
failed(const std::string &call)
{
	return call.find(" = FALSE") != std::string::npos;
}

// Four of the five branches give fixed codes that a random 32-bit value would hardly ever hit; the
// last leaves the code to the input.
uint32_t
errorCode(FuzzedDataProvider &in)
{
	switch (in.ConsumeIntegralInRange(0, 4)) {
	case 0: return 0;
	case 1: return 259;
	case 2: return 5;
	case 3: return 0xE0000235u;
	default: return in.ConsumeIntegral<uint32_t>();
	}
}

// The order in which values are consumed is the input format, so moving a line here changes what
// every saved corpus input means.
sim::Table
decodeTable(FuzzedDataProvider &in)
{
	sim::Table t;
	t.lastError = in.ConsumeBool() ? sim::LastError::KeptOnSuccess :
	    sim::LastError::ClearedOnSuccess;
	size_t devices = in.ConsumeIntegralInRange<size_t>(0, 300);
	// Once the input is used up the provider returns only minimum values, so the loop stops
	// instead of padding the table with identical empty devices.
	for (size_t i = 0; i < devices && in.remaining_bytes() > 0; i++) {
		sim::Device d;
		d.id = in.ConsumeRandomLengthString(300);
		d.present = in.ConsumeIntegralInRange(0, 7) != 0;
		d.enabled = in.ConsumeBool();
		d.needs = (sim::Needs)in.ConsumeIntegralInRange(0, 2);
		t.devices.push_back(d);
	}
	size_t faults = in.ConsumeIntegralInRange<size_t>(0, 8);
	for (size_t i = 0; i < faults && in.remaining_bytes() > 0; i++) {
		sim::Fault f;
		f.function = sim::kFunctions[in.ConsumeIntegralInRange<size_t>(0,
		    sim::kFunctionCount - 1)];
		f.call = in.ConsumeIntegralInRange<unsigned>(1, 610);
		f.code = errorCode(in);
		// Zero is CR_SUCCESS for this function, so a fault carrying it would be no failure.
		// ParseTable refuses the same combination.
		if (f.function == "CM_Get_Device_IDA" && f.code == 0)
			f.code = CR_INVALID_DEVNODE;
		t.faults.push_back(f);
	}
	return t;
}

std::vector<std::string>
decodeArgs(FuzzedDataProvider &in, const sim::Table &t)
{
	// The program name is not among these, so two arguments here are the argc of 3 that main asks
	// for.
	std::vector<std::string> args;
	size_t count = in.ConsumeIntegralInRange<size_t>(0, 5);
	for (size_t i = 0; i < count; i++) {
		/* Now and then the ID of a device, so that matches happen. */
		if (i == 1 && !t.devices.empty() && in.ConsumeBool())
			args.push_back(t.devices[in.ConsumeIntegralInRange<size_t>(0,
			    t.devices.size() - 1)].id);
		else
			args.push_back(in.ConsumeRandomLengthString(65536));
	}
	return args;
}

bool
isRequest(const std::vector<std::string> &args)
{
	// An empty first argument is fine here, because index 0 of an empty std::string reads as the
	// terminating null and matches neither letter.
	return args.size() == 2 && (args[0][0] == 'a' || args[0][0] == 'd');
}

// Looking at the last call is enough, because checkCalls insists that nothing follows the release.
bool
releaseFailed()
{
	const std::vector<std::string> &calls = sim::Calls();
	return !calls.empty() &&
	    startsWith(calls.back(), "SetupDiDestroyDeviceInfoList(") &&
	    failed(calls.back());
}

void
checkOutput(const std::vector<std::string> &args, int status, const Output &o)
{
	if (!o.out.empty())
		broken("nothing on standard output", o);
	if (!isRequest(args)) {
		if (o.err != kUsageText || status != 0)
			broken("banner and usage, status 0, for anything else", o);
		if (!sim::Calls().empty())
			broken("no platform call for anything else", o);
		return;
	}
	static const std::string step[] = {"Error: EnumDeviceInfo\n",
	    "SetClassInstallParams (1)\n", "SetClassInstallParams (2)\n",
	    "SetClassInstallParams (3)\n"};
	// A failed request writes the not-found text, alone or after the message of the step that
	// failed. A walk cut short by an error writes it alone, as does a silent change whose set
	// could not be released.
	bool known = o.err == kNotFoundText;
	for (const std::string &s : step)
		known = known || o.err == s + kNotFoundText;
	/* A change that needed a restart, then a release that failed. */
	if (o.err == "SetClassInstallParams\n" + kNotFoundText) {
		if (!releaseFailed())
			broken("a restart notice ends the run, unless the release fails", o);
		known = true;
	}
	if (known && status != 1)
		broken("status 1 after Device not found", o);
	// What remains must be a success: status 0 with nothing written, or with the restart notice
	// alone.
	if (!known && (status != 0 ||
	    (o.err != "" && o.err != "SetClassInstallParams\n")))
		broken("only the known sequences are written", o);
}

void
checkCalls(const Output &o)
{
	const std::vector<std::string> &calls = sim::Calls();
	if (calls.empty())
		broken("a request obtains a set", o);
	// Without a set there is nothing to release, so SetDeviceStateById returns at once and this
	// one call is the whole run.
	if (failed(calls[0])) {
		if (calls.size() != 1)
			broken("nothing after the set was not obtained", o);
		return;
	}
	size_t releases = 0;
	for (size_t i = 0; i < calls.size(); i++) {
		if (startsWith(calls[i], "SetupDiDestroyDeviceInfoList(")) {
			releases++;
			if (i + 1 != calls.size())
				broken("no call after the release", o);
		}
		bool step = startsWith(calls[i], "SetupDiSetClassInstallParamsA(") ||
		    startsWith(calls[i], "SetupDiCallClassInstaller(");
		// A failed step has to be the last call but one. If it is call 7 of 9, counting from 0,
		// only the release at index 8 may follow.
		if (step && failed(calls[i]) && i + 2 != calls.size())
			broken("only the release after a failed step", o);
	}
	if (releases != 1)
		broken("the set is released exactly once", o);
	// A release that was made to fail leaves its set open, so exactly one is expected then and
	// none otherwise.
	if (sim::OpenSets() != (releaseFailed() ? 1u : 0u))
		broken("no set outlives the run", o);
}

// Compares the simulated devices after the run with the table it began with, index by index, so
// the run must not add, drop or reorder devices.
void
checkDevices(const std::vector<std::string> &args, const sim::Table &before,
    int status, const Output &o)
{
	bool enable = args[0][0] == 'a';
	bool installed = false;
	for (const std::string &c : sim::Calls())
		if (startsWith(c, "SetupDiCallClassInstaller(") && !failed(c))
			installed = true;
	size_t changed = 0;
	for (size_t i = 0; i < before.devices.size(); i++) {
		const sim::Device &now = sim::Devices()[i];
		// A device already in the state asked for shows no difference here, which is why the
		// installer's success is tracked separately.
		if (now.enabled == before.devices[i].enabled)
			continue;
		changed++;
		// strcmp and not ==, because a decoded ID may contain a null byte and the tool sees only
		// what comes before it.
		if (!installed || now.enabled != enable ||
		    strcmp(now.id.c_str(), args[1].c_str()) != 0 || !now.present)
			broken("a device changes only by the installer, as asked", o);
	}
	// Several devices may share one ID, and even then only the last match is to be changed.
	if (changed > 1)
		broken("at most one device changes", o);
	if (status == 1 && installed && !releaseFailed())
		broken("Device not found never follows a change, but for a failed release", o);
	if (status == 0) {
		bool done = false;
		// Any present device with the ID and the right state will do, since with duplicates the
		// others may still be in the opposite state.
		for (const sim::Device &d : sim::Devices())
			if (d.present && d.enabled == enable &&
			    strcmp(d.id.c_str(), args[1].c_str()) == 0)
				done = true;
		if (!done || !installed)
			broken("status 0 only when the device is in the state asked", o);
	}
}

}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	// The table is decoded first because decodeArgs borrows IDs from it. It also serves afterwards
	// as the state before the run for checkDevices.
	sim::Table table = decodeTable(in);
	std::vector<std::string> args = decodeArgs(in, table);
	sim::Reset(table);

	Output o;
	int status = RunMain(args, &o);
	if (status != 0 && status != 1)
		broken("status 0 or 1", o);
	checkOutput(args, status, o);
	if (isRequest(args)) {
		checkCalls(o);
		checkDevices(args, table, status, o);
	}
	return 0;
}
