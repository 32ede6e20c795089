/*
 * Captures what code writes to standard output and error by pointing descriptors 1 and 2 at
 * temporary files while it runs. RunMain sends the tool's entry through this in the test's own
 * process, and the device helpers fill in simulated table entries.
 */
#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace {

int
tempFd()
{
	char name[] = "/tmp/vexlin-capture-XXXXXX";
	int fd = mkstemp(name);
	if (fd < 0)
		throw std::runtime_error("mkstemp failed");
	// The open descriptor keeps the file usable without a name until Capture closes it.
	unlink(name);
	return fd;
}

std::string
readBack(int fd)
{
	std::string s;
	char buf[4096];
	// The duplicated descriptor shares this offset, which the writes left at the end.
	lseek(fd, 0, SEEK_SET);
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		s.append(buf, (size_t)n);
	return s;
}

}

Output
Capture(const std::function<void()> &fn)
{
	// Text buffered earlier would otherwise land in the capture.
	fflush(stdout);
	fflush(stderr);
	int outFd = tempFd(), errFd = tempFd();
	int savedOut = dup(1), savedErr = dup(2);
	dup2(outFd, 1);
	dup2(errFd, 2);
	fn();
	fflush(stdout);
	fflush(stderr);
	dup2(savedOut, 1);
	dup2(savedErr, 2);
	close(savedOut);
	close(savedErr);
	Output o{readBack(outFd), readBack(errFd)};
	close(outFd);
	close(errFd);
	return o;
}

int
RunMain(const std::vector<std::string> &args, Output *output)
{
	std::vector<std::string> owned{"vexlin"};
	owned.insert(owned.end(), args.begin(), args.end());
	std::vector<char *> argv;
	// These pointers reach into owned, which must not grow afterwards.
	for (std::string &a : owned)
		argv.push_back(&a[0]);
	argv.push_back(nullptr);
	int status = -1;
	*output = Capture([&] {
		status = vexlin_main((int)owned.size(), argv.data());
	});
	return status;
}

sim::Device
Present(const std::string &id, bool enabled, sim::Needs needs)
{
	sim::Device d;
	d.id = id;
	d.enabled = enabled;
	d.needs = needs;
	return d;
}

sim::Device
Absent(const std::string &id)
{
	sim::Device d = Present(id);
	d.present = false;
	return d;
}

/* The records' sizes the expected calls show are the simulated layer's. */
static_assert(sizeof(SP_DEVINFO_DATA) == 32 && sizeof(SP_DEVINSTALL_PARAMS_A) == 320,
    "the simulated layer has the x64 layout");
