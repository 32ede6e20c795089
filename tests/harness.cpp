#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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
	unlink(name);
	return fd;
}

std::string
readBack(int fd)
{
	std::string s;
	char buf[4096];
	lseek(fd, 0, SEEK_SET);
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		s.append(buf, (size_t)n);
	return s;
}

std::string
result(Err err, const std::string &ok = "")
{
	if (err)
		return "FALSE error=" + std::to_string(*err);
	return "TRUE" + ok;
}

}

Output
Capture(const std::function<void()> &fn)
{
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

Calls
operator+(Calls a, const Calls &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

std::string
OpenSet(Err err)
{
	return "SetupDiGetClassDevsA(class=null enumerator=null hwnd=null "
	    "flags=0x6) = " + (err ? result(err) : "TRUE set1");
}

std::string
Enum(unsigned index, unsigned node, Err err)
{
	return "SetupDiEnumDeviceInfo(set1 index=" + std::to_string(index) +
	    " cbSize=" + std::to_string(sizeof(SP_DEVINFO_DATA)) + ") = " +
	    result(err, " node=" + std::to_string(node));
}

std::string
GetId(unsigned node, unsigned cr)
{
	char code[16];
	snprintf(code, sizeof(code), "0x%x", cr);
	return "CM_Get_Device_IDA(node=" + std::to_string(node) +
	    " len=1024 flags=0x0) = " + code;
}

std::string
ReadLastError(unsigned code)
{
	return "GetLastError() = " + std::to_string(code);
}

static std::string
element(unsigned node)
{
	return "node=" + std::to_string(node) + " cbSize=" +
	    std::to_string(sizeof(SP_DEVINFO_DATA));
}

std::string
SetParams(unsigned node, unsigned state, unsigned scope, Err err)
{
	return "SetupDiSetClassInstallParamsA(set1 " + element(node) +
	    " {cbSize=8 function=0x12 state=" + std::to_string(state) +
	    " scope=" + std::to_string(scope) + " profile=0} size=20) = " +
	    result(err);
}

std::string
CallInstaller(unsigned node, Err err)
{
	return "SetupDiCallClassInstaller(0x12 set1 " + element(node) + ") = " +
	    result(err);
}

std::string
GetInstallParams(unsigned node, unsigned flags, Err err)
{
	char hex[16];
	snprintf(hex, sizeof(hex), "0x%x", flags);
	return "SetupDiGetDeviceInstallParamsA(set1 " + element(node) +
	    " cbSize=" + std::to_string(sizeof(SP_DEVINSTALL_PARAMS_A)) +
	    ") = " + result(err, std::string(" flags=") + hex);
}

std::string
Destroy(Err err)
{
	return "SetupDiDestroyDeviceInfoList(set1) = " + result(err);
}

Calls
Walk(const std::vector<unsigned> &nodes, unsigned end)
{
	Calls c{OpenSet()};
	unsigned index = 0;
	for (unsigned node : nodes) {
		c.push_back(Enum(index++, node));
		c.push_back(GetId(node));
	}
	c.push_back(Enum(index, 0, end));
	c.push_back(ReadLastError(end));
	return c;
}

Calls
Change(unsigned index, unsigned node, unsigned state, unsigned flags)
{
	return {
		Enum(index, node),
		SetParams(node, state, DICS_FLAG_GLOBAL),
		SetParams(node, state, DICS_FLAG_CONFIGSPECIFIC),
		CallInstaller(node),
		GetInstallParams(node, flags),
	};
}
