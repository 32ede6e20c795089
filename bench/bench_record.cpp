/*
 * The recorder over a machine of 2,000 devices, each with every property
 * a record holds, as a user runs it: the whole process, from a device
 * file to the record on its standard output. It has one second.
 *
 *	bench_record RECORDER
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sim_control.h"

extern char **environ;

namespace {

const int kDevices = 2000;
const double kLimitSeconds = 1.0;

// Each device contributes a device line followed by its property lines, the order the table parser
// needs, since a property belongs to the device above it. The opening line starts with '#', so the
// parser skips it.
std::string
machine()
{
	std::string text = "# a machine of " + std::to_string(kDevices) + " devices\n";
	for (int i = 0; i < kDevices; i++) {
		char id[96];
		snprintf(id, sizeof(id), "USB\\VID_046D&PID_%04X&MI_00\\7&3A1C2B9&0&%04d",
		    i % 0x10000, i);
		sim::Device d;
		d.id = id;
		d.enabled = i % 5 != 0;
		d.cls = "Camera";
		d.classGuid = "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}";
		d.hardwareIds = {std::string(id).substr(0, 26) + "&REV_0016",
		    std::string(id).substr(0, 26)};
		d.compatibleIds = {"USB\\Class_0E&SubClass_03&Prot_00",
		    "USB\\Class_0E&SubClass_03", "USB\\Class_0E"};
		d.description = "USB Video Device";
		// The name holds bytes outside printable ASCII, so FormatProperties has to write it in
		// hex. The check on the record relies on this when it looks for hexfriendlyname.
		d.friendlyName = "Cam\xc3\xa9ra \xe6\x91\x84\xe5\x83\x8f\xe5\xa4\xb4 " +
		    std::to_string(i);
		// With i = 1, 8, 15 and so on the device has a problem; a 0 writes no problem line at all.
		d.problem = i % 7 == 1 ? 28 : 0;
		d.restartPending = i % 3 == 0;
		d.cannotDisable = i % 11 == 0;
		text += sim::FormatDevice(d) + "\n" + sim::FormatProperties(d);
	}
	return text;
}

}

int
main(int argc, char *argv[])
{
	if (argc != 2) {
		fprintf(stderr, "usage: bench_record RECORDER\n");
		return 2;
	}
	char dir[] = "/tmp/vexlin-bench-XXXXXX";
	if (mkdtemp(dir) == nullptr)
		return 2;
	std::string devices = std::string(dir) + "/devices.txt";
	std::string out = std::string(dir) + "/record.txt";
	std::ofstream(devices, std::ios::binary) << machine();

	std::string variable = "VEXLIN_SIM_DEVICES=" + devices;
	// Inherited VEXLIN_SIM_ variables are dropped so that the caller's shell cannot swap the
	// device file or turn on a trace. The vector holds bare pointers into environ and variable, so
	// both must stay unchanged until the spawn.
	std::vector<char *> env;
	for (char **e = environ; *e; e++)
		if (std::string(*e).rfind("VEXLIN_SIM_", 0) != 0)
			env.push_back(*e);
	env.push_back(&variable[0]);
	env.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
	    O_WRONLY | O_CREAT | O_TRUNC, 0600);
	char *args[] = {argv[1], nullptr};

	// The clock runs from before the spawn until the child has been waited for, so process start
	// and the writing of the record count too.
	auto start = std::chrono::steady_clock::now();
	pid_t pid;
	int status = -1;
	if (posix_spawn(&pid, argv[1], &fa, nullptr, args, env.data()) != 0 ||
	    waitpid(pid, &status, 0) != pid) {
		fprintf(stderr, "bench_record: %s could not be run\n", argv[1]);
		return 1;
	}
	double seconds = std::chrono::duration<double>(
	    std::chrono::steady_clock::now() - start).count();
	posix_spawn_file_actions_destroy(&fa);

	// The record is read in full before the directory that holds it is removed. Its first line is
	// kept apart because it carries the device count.
	std::ifstream in(out, std::ios::binary);
	std::string head;
	std::getline(in, head);
	std::ostringstream rest;
	rest << in.rdbuf();
	std::string cleanup = "rm -rf '" + std::string(dir) + "'";
	if (system(cleanup.c_str()) != 0)
		fprintf(stderr, "bench_record: %s is left behind\n", dir);

	std::string want = ": " + std::to_string(kDevices) + " present devices";
	// The size test must come before the compare: with a first line shorter than want, the
	// subtraction would wrap around.
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
	    head.size() < want.size() ||
	    head.compare(head.size() - want.size(), want.size(), want) != 0 ||
	    rest.str().find("  hexfriendlyname ") == std::string::npos) {
		fprintf(stderr, "bench_record: the recorder did not record the "
		    "machine: status %d, '%s'\n", status, head.c_str());
		return 1;
	}
	printf("recorded %d devices with their properties in %.3f s (%.1f us a device; limit %.1f s)\n",
	    kDevices, seconds, seconds * 1e6 / kDevices, kLimitSeconds);
	// A correct record that took too long still gives status 1, so the limit works as a pass or
	// fail test.
	return seconds < kLimitSeconds ? 0 : 1;
}
