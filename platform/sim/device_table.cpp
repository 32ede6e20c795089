/* The device table's text form, and the table the platform starts with. */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>

#include "device_line.h"
#include "sim_control.h"

namespace sim {

Table
BuiltInTable()
{
	Table t;
	t.devices = {
		{ "ROOT\\SYSTEM\\0000", true, true, Needs::Nothing, 0 },
		{ "PCI\\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10\\3&11583659&0&FE",
		    true, true, Needs::Nothing, 0 },
		{ "USB\\VID_046D&PID_C52B\\6&1F6C82D0&0&3",
		    true, true, Needs::Nothing, 0 },
		{ "HID\\VID_046D&PID_C52B&MI_00\\7&2F4A1D3C&0&0000",
		    true, true, Needs::Nothing, 0 },
	};
	return t;
}

namespace {

std::string
toHex(const std::string &bytes)
{
	std::string h;
	for (unsigned char c : bytes) {
		char pair[2];
		HexByte(c, pair);
		h.append(pair, 2);
	}
	return h;
}

bool
fromHex(const std::string &h, std::string *bytes)
{
	if (h.size() % 2 != 0)
		return false;
	std::string b;
	for (size_t i = 0; i < h.size(); i += 2) {
		if (!isxdigit((unsigned char)h[i]) || !isxdigit((unsigned char)h[i + 1]))
			return false;
		b += (char)std::stoi(h.substr(i, 2), nullptr, 16);
	}
	if (b.find('\0') != std::string::npos)
		return false;
	*bytes = b;
	return true;
}

}

bool
NeedsHex(const std::string &id)
{
	return NeedsHex(id.data(), id.size());
}

std::string
FormatDevice(const Device &d)
{
	const char *needs = d.needs == Needs::Restart ? "restart" :
	    d.needs == Needs::Reboot ? "reboot" : "none";
	bool hex = d.hex || NeedsHex(d.id);
	return std::string(hex ? "hexdevice " : "device ") +
	    (d.present ? "present" : "absent") + " " +
	    (d.enabled ? "enabled" : "disabled") + " " + needs + " " +
	    (hex ? toHex(d.id) : d.id);
}

namespace {

bool
pick(const std::string &word, const char *yes, const char *no, bool *value)
{
	if (word == yes)
		*value = true;
	else if (word == no)
		*value = false;
	else
		return false;
	return true;
}

bool
number(const std::string &word, uint32_t *value)
{
	if (word.empty() || word[0] == '-' || word[0] == '+')
		return false;
	char *end;
	errno = 0;
	unsigned long long v = strtoull(word.c_str(), &end, 0);
	if (errno != 0 || *end != '\0' || v > 0xffffffffull)
		return false;
	*value = (uint32_t)v;
	return true;
}

/* The rest of the line after the stream's position, blanks trimmed. */
std::string
rest(std::istringstream &in)
{
	std::string s;
	std::getline(in, s);
	size_t first = s.find_first_not_of(" \t");
	if (first == std::string::npos)
		return "";
	size_t last = s.find_last_not_of(" \t");
	return s.substr(first, last - first + 1);
}

bool
parseLine(const std::string &line, int number_, Table *t, std::string *why)
{
	std::istringstream in(line);
	std::string word;
	if (!(in >> word) || word[0] == '#')
		return true;

	if (word == "device" || word == "hexdevice") {
		Device d;
		std::string present, enabled, needs;
		in >> present >> enabled >> needs;
		d.id = rest(in);
		d.line = number_;
		d.hex = word == "hexdevice";
		if (!pick(present, "present", "absent", &d.present))
			*why = "expected present or absent, found '" + present + "'";
		else if (!pick(enabled, "enabled", "disabled", &d.enabled))
			*why = "expected enabled or disabled, found '" + enabled + "'";
		else if (needs != "none" && needs != "restart" && needs != "reboot")
			*why = "expected none, restart or reboot, found '" + needs + "'";
		else if (d.id.empty())
			*why = "the device has no instance ID";
		else if (d.hex && !fromHex(d.id, &d.id))
			*why = "expected the instance ID in hex, two digits a byte";
		if (!why->empty())
			return false;
		d.needs = needs == "restart" ? Needs::Restart :
		    needs == "reboot" ? Needs::Reboot : Needs::Nothing;
		t->devices.push_back(d);
		return true;
	}
	if (word == "fault") {
		Fault f;
		std::string call, code;
		in >> f.function >> call >> code;
		uint32_t n = 0;
		if (!IsFunction(f.function))
			*why = "no such function '" + f.function + "'";
		else if (!number(call, &n) || n == 0)
			*why = "expected the call's count (1 or more), found '" + call + "'";
		else if (!number(code, &f.code))
			*why = "expected an error code, found '" + code + "'";
		else if (f.function == "CM_Get_Device_IDA" && f.code == 0)
			*why = "CM_Get_Device_IDA fails only with a nonzero CONFIGRET";
		else if (!rest(in).empty())
			*why = "unexpected text after the error code";
		if (!why->empty())
			return false;
		f.call = n;
		t->faults.push_back(f);
		return true;
	}
	if (word == "delay") {
		Delay d;
		std::string ms;
		in >> d.function >> ms;
		if (!IsFunction(d.function))
			*why = "no such function '" + d.function + "'";
		else if (!number(ms, &d.milliseconds))
			*why = "expected the delay in milliseconds, found '" + ms + "'";
		else if (!rest(in).empty())
			*why = "unexpected text after the delay";
		if (!why->empty())
			return false;
		t->delays.push_back(d);
		return true;
	}
	if (word == "lasterror") {
		std::string mode;
		in >> mode;
		bool kept;
		if (!pick(mode, "kept", "cleared", &kept) || !rest(in).empty()) {
			*why = "expected lasterror kept or lasterror cleared";
			return false;
		}
		t->lastError = kept ? LastError::KeptOnSuccess :
		    LastError::ClearedOnSuccess;
		return true;
	}
	*why = "expected device, hexdevice, fault, delay or lasterror, found '" + word + "'";
	return false;
}

}

bool
ParseTable(const std::string &text, Table *table, std::string *error)
{
	Table t;
	std::istringstream in(text);
	std::string line;
	for (int n = 1; std::getline(in, line); n++) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		std::string why;
		if (!parseLine(line, n, &t, &why)) {
			*error = "line " + std::to_string(n) + ": " + why;
			return false;
		}
	}
	*table = std::move(t);
	return true;
}

}
