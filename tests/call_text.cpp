/*
 * Builds the text of the calls a test expects by joining fixed wording with the caller's numbers.
 * Functions for single calls return one line each, while Walk and Change chain those lines in the
 * order the calls are made. The two record sizes are shared by the lines that show them and are
 * read when a line is built, so UseRecordSizes has to run before the expectations it should
 * affect.
 */
#include "call_text.h"

#include <cstdio>

namespace {

unsigned deviceInfoSize = 32;
unsigned installParamsSize = 320;

std::string
result(Err err, const std::string &ok = "")
{
	// Tests whether a code was given, not whether it is nonzero: an Err holding 0 yields "FALSE
	// error=0". The ok text is dropped on failure.
	if (err)
		return "FALSE error=" + std::to_string(*err);
	return "TRUE" + ok;
}

std::string
hex(unsigned v)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "0x%x", v);
	return buf;
}

std::string
element(unsigned node)
{
	return "node=" + std::to_string(node) + " cbSize=" +
	    std::to_string(deviceInfoSize);
}

}

// Strings built earlier keep the old sizes.
void
UseRecordSizes(unsigned deviceInfo, unsigned installParams)
{
	deviceInfoSize = deviceInfo;
	installParamsSize = installParams;
}

Calls
operator+(Calls a, const Calls &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// 0x6 is DIGCF_PRESENT (2) plus DIGCF_ALLCLASSES (4).
std::string
OpenSet(Err err)
{
	return "SetupDiGetClassDevsA(class=null enumerator=null hwnd=null "
	    "flags=0x6) = " + (err ? result(err) : "TRUE set1");
}

// A failed call shows no node, so the node passed along with an err has no effect.
std::string
Enum(unsigned index, unsigned node, Err err)
{
	return "SetupDiEnumDeviceInfo(set1 index=" + std::to_string(index) +
	    " cbSize=" + std::to_string(deviceInfoSize) + ") = " +
	    result(err, " node=" + std::to_string(node));
}

std::string
GetId(unsigned node, unsigned cr)
{
	return "CM_Get_Device_IDA(node=" + std::to_string(node) +
	    " len=1024 flags=0x0) = " + hex(cr);
}

std::string
GetStatus(unsigned node, bool disabled, unsigned cr)
{
	std::string call = "CM_Get_DevNode_Status(node=" + std::to_string(node) +
	    " flags=0x0) = " + hex(cr);
	if (cr != 0)
		return call;
	// 0x2400 is DN_DISABLEABLE with DN_HAS_PROBLEM, and problem 22 is CM_PROB_DISABLED; 0x200a is
	// DN_DISABLEABLE with DN_STARTED and DN_DRIVER_LOADED.
	return call + (disabled ? " status=0x2400 problem=22" : " status=0x200a problem=0");
}

std::string
GetNodeStatus(unsigned node, unsigned status, unsigned problem)
{
	return "CM_Get_DevNode_Status(node=" + std::to_string(node) +
	    " flags=0x0) = 0x0 status=" + hex(status) + " problem=" +
	    std::to_string(problem);
}

namespace {

std::string
propertyCall(unsigned node, unsigned property, unsigned size)
{
	return "SetupDiGetDeviceRegistryPropertyW(set1 " + element(node) +
	    " property=" + hex(property) + " size=" + std::to_string(size) + ") = ";
}

}

std::string
GetProperty(unsigned node, unsigned property, unsigned size, unsigned type,
    unsigned bytes)
{
	return propertyCall(node, property, size) + "TRUE type=" +
	    std::to_string(type) + " size=" + std::to_string(bytes);
}

std::string
GetPropertyFails(unsigned node, unsigned property, unsigned size,
    unsigned error, unsigned required)
{
	return propertyCall(node, property, size) + "FALSE error=" +
	    std::to_string(error) + (required != 0 ? " required=" +
	    std::to_string(required) : "");
}

std::string
ReadLastError(unsigned code)
{
	return "GetLastError() = " + std::to_string(code);
}

// The sizes are literals because these records hold only 32-bit fields: an 8-byte header plus
// state, scope and profile makes 20 on x86 and x64 alike.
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
	return "SetupDiGetDeviceInstallParamsA(set1 " + element(node) +
	    " cbSize=" + std::to_string(installParamsSize) + ") = " +
	    result(err, " flags=" + hex(flags));
}

std::string
Destroy(Err err)
{
	return "SetupDiDestroyDeviceInfoList(set1) = " + result(err);
}

// Nodes {1, 2} give Enum 0, GetId 1, Enum 1, GetId 2, then Enum 2 failing with end and the read of
// that code. A failed ID read does not cut the walk short. Nodes count from 1, so the default
// failedNode of 0 matches none.
Calls
Walk(const std::vector<unsigned> &nodes, unsigned end, unsigned failedNode,
    unsigned cr)
{
	Calls c{OpenSet()};
	unsigned index = 0;
	for (unsigned node : nodes) {
		c.push_back(Enum(index++, node));
		c.push_back(GetId(node, node == failedNode ? cr : 0));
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
		SetParams(node, state, 1),
		SetParams(node, state, 2),
		CallInstaller(node),
		GetInstallParams(node, flags),
	};
}
