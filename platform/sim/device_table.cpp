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
	for (const char *id : {
		"ROOT\\SYSTEM\\0000",
		"PCI\\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10\\3&11583659&0&FE",
		"USB\\VID_046D&PID_C52B\\6&1F6C82D0&0&3",
		"HID\\VID_046D&PID_C52B&MI_00\\7&2F4A1D3C&0&0000",
	}) {
		Device d;
		d.id = id;
		t.devices.push_back(d);
	}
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

// Decodes into a local string first, so h and bytes may be the same string, as they are in both
// callers, and a failure leaves it unchanged. For example, 4361 becomes Ca, while 436 fails for
// its odd length.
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
	// A null byte would cut the value short wherever it is handled as a C string, as
	// DeviceIdMatches does with instance IDs.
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

namespace {

/* The properties that hold one text each. */
struct Text {
	const char *keyword;
	// A pointer to member lets one loop in parseProperty fill whichever field the keyword names.
	std::string Device::*value;
};
const Text kTexts[] = {
	{"class", &Device::cls},
	{"classguid", &Device::classGuid},
	{"description", &Device::description},
	{"friendlyname", &Device::friendlyName},
};

// The name Cam gives "  friendlyname Cam", while a name with an accented letter gives "
// hexfriendlyname " and two digits a byte.
std::string
valueLine(const char *keyword, const std::string &value)
{
	if (NeedsHex(value))
		return std::string("  hex") + keyword + " " + toHex(value) + "\n";
	return std::string("  ") + keyword + " " + value + "\n";
}

}

/* In the order the recorder writes them; an empty text is none. */
std::string
FormatProperties(const Device &d)
{
	std::string lines;
	auto text = [&](const char *keyword, const std::string &value) {
		if (!value.empty())
			lines += valueLine(keyword, value);
	};
	text("class", d.cls);
	text("classguid", d.classGuid);
	// Each ID gets a line of its own, and the parser appends them in turn, so the order of the
	// list survives a round trip.
	for (const std::string &id : d.hardwareIds)
		text("hardwareid", id);
	for (const std::string &id : d.compatibleIds)
		text("compatibleid", id);
	text("description", d.description);
	text("friendlyname", d.friendlyName);
	if (d.problem != 0)
		lines += "  problem " + std::to_string(d.problem) + "\n";
	if (d.restartPending)
		lines += "  restartpending\n";
	if (d.cannotDisable)
		lines += "  cannotdisable\n";
	if (d.installerIgnores)
		lines += "  installer ignores\n";
	return lines;
}

// The line comes without a line end: machine adds an LF, and StoreForProcess adds the ending the
// old line had.
std::string
FormatDevice(const Device &d)
{
	const char *needs = d.needs == Needs::Restart ? "restart" :
	    d.needs == Needs::Reboot ? "reboot" : "none";
	// A device read from a hexdevice line is written back as one even if its ID would fit as plain
	// text, so that saving a state change does not alter the form of the ID.
	bool hex = d.hex || NeedsHex(d.id);
	return std::string(hex ? "hexdevice " : "device ") +
	    (d.present ? "present" : "absent") + " " +
	    (d.enabled ? "enabled" : "disabled") + " " + needs + " " +
	    (hex ? toHex(d.id) : d.id);
}

namespace {

// When the word is neither of the two, value is left as it was and the caller reports the word.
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
	// strtoull accepts a sign and would turn a negative number into a large unsigned one, so signs
	// are refused beforehand.
	if (word.empty() || word[0] == '-' || word[0] == '+')
		return false;
	char *end;
	errno = 0;
	// Base 0 lets codes be written in hex too: 0x10 reads as 16. The checks that follow refuse
	// trailing characters, as in 12ab, and values that do not fit in 32 bits.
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

/*
 * Whether text is UTF-8 as the layer serves it: any code point a UTF-16
 * string can hold, a lone surrogate included, in its shortest form.
 */
bool
utf8(const std::string &text)
{
	for (size_t i = 0; i < text.size();) {
		unsigned char c = (unsigned char)text[i];
		// The high bits of the first byte give the length of the sequence. A continuation byte in
		// first place gives 0 and is refused, as is a sequence that runs past the end of the text.
		size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 :
		    (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
		if (n == 0 || i + n > text.size())
			return false;
		// The mask keeps the payload bits of the first byte. For c3 a9, n is 2 and the mask 0x1f,
		// leaving 3; the second byte adds its low six bits, 0x29, which makes 0xe9.
		uint32_t cp = n == 1 ? c : c & (0x7f >> n);
		for (size_t k = 1; k < n; k++) {
			unsigned char t = (unsigned char)text[i + k];
			if ((t & 0xc0) != 0x80)
				return false;
			cp = cp << 6 | (t & 0x3f);
		}
		// The smallest code point that needs each length, indexed by n. The bytes c0 80 decode to
		// 0, below the 0x80 that two bytes require, so this overlong form is refused.
		const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
		if (cp < least[n] || cp > 0x10ffff)
			return false;
		i += n;
	}
	return true;
}

bool
guid(const std::string &text)
{
	const char form[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
	// sizeof counts the terminating null, so the text must have 38 characters, braces included.
	// Equal lengths also keep the index within form below.
	if (text.size() != sizeof(form) - 1)
		return false;
	for (size_t i = 0; i < text.size(); i++)
		if (form[i] == 'x' ? !isxdigit((unsigned char)text[i]) :
		    text[i] != form[i])
			return false;
	return true;
}

/*
 * A property line of the device above it. The keyword is known to be
 * one; why says what is wrong with the line.
 */
bool
parseProperty(std::string word, std::istringstream &in, Device *d,
    std::string *why)
{
	std::string value = rest(in);
	bool hex = word.rfind("hex", 0) == 0 && word != "hexdevice";
	// With the prefix gone, both forms of a keyword share the checks and messages below, and hex
	// alone remembers that the value has to be decoded.
	if (hex)
		word = word.substr(3);
	if (word == "restartpending" || word == "cannotdisable" ||
	    word == "installer") {
		// The two plain flags take no value, whereas installer must be followed by ignores.
		// Repeating a flag does no harm, unlike repeating a problem or a single text.
		bool *flag = word == "restartpending" ? &d->restartPending :
		    word == "cannotdisable" ? &d->cannotDisable :
		    &d->installerIgnores;
		if (word == "installer" ? value != "ignores" : !value.empty())
			*why = word == "installer" ? "expected installer ignores" :
			    "unexpected text after " + word;
		else
			*flag = true;
		// An empty why means success here and in parseLine, so callers must pass it in empty.
		return why->empty();
	}
	if (word == "problem") {
		uint32_t code = 0;
		if (value.empty() || value.find_first_not_of("0123456789") !=
		    std::string::npos || !number(value, &code) || code == 0)
			*why = "expected a problem code (decimal, 1 or more), found '" +
			    value + "'";
		else if (code == 22)
			*why = "problem 22 is a disabled device: write it disabled";
		else if (d->problem != 0)
			*why = "the device has a problem already";
		else
			d->problem = code;
		return why->empty();
	}
	// The order matters: hex is decoded before the UTF-8 and GUID tests, so these look at the real
	// bytes in either form.
	if (value.empty())
		*why = "the " + word + " has no value";
	else if (hex && !fromHex(value, &value))
		*why = "expected the " + word + " in hex, two digits a byte";
	else if (!utf8(value))
		*why = "the " + word + " is not UTF-8";
	else if (word == "classguid" && !guid(value))
		*why = "expected the class GUID as {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
	if (!why->empty())
		return false;
	// These two may occur many times for a device, and duplicates are kept.
	if (word == "hardwareid" || word == "compatibleid") {
		(word == "hardwareid" ? d->hardwareIds : d->compatibleIds).push_back(value);
		return true;
	}
	for (const Text &t : kTexts)
		if (word == t.keyword) {
			// Empty can stand for not yet set because an empty value was refused above.
			if (!(d->*t.value).empty()) {
				*why = "the device has a " + word + " already";
				return false;
			}
			d->*t.value = value;
		}
	return true;
}

/* Values that names hold have a hex form; flags and codes do not. */
bool
isProperty(const std::string &word)
{
	const char *const named[] = {
		"class", "classguid", "hardwareid", "compatibleid", "description",
		"friendlyname",
	};
	for (const char *w : named)
		if (word == w || word == "hex" + std::string(w))
			return true;
	return word == "problem" || word == "restartpending" ||
	    word == "cannotdisable" || word == "installer";
}

// Blank lines and comments succeed without adding anything. Any other line is checked in full
// before it is added to the table, and the first thing wrong with it, reading left to right, is
// the one reported.
bool
parseLine(const std::string &line, int number_, Table *t, std::string *why)
{
	std::istringstream in(line);
	std::string word;
	if (!(in >> word) || word[0] == '#')
		return true;

	if (word == "device" || word == "hexdevice") {
		Device d;
		// Words missing from a short line stay empty and fail the checks below, so the message
		// shows them as ''.
		std::string present, enabled, needs;
		in >> present >> enabled >> needs;
		// The ID is the whole remainder of the line, so blanks inside it are kept.
		d.id = rest(in);
		// StoreForProcess uses this number to find the line to rewrite.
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
		// The count starts from 1, so a 0 is refused along with text that is no number.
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
	if (isProperty(word)) {
		// A property goes to the latest device read, even if fault, delay or comment lines stand
		// between them.
		if (t->devices.empty()) {
			*why = "'" + word + "' belongs to a device: a device line must come first";
			return false;
		}
		return parseProperty(word, in, &t->devices.back(), why);
	}
	*why = "expected device, hexdevice, a device's property, fault, delay or lasterror, found '" + word + "'";
	return false;
}

}

bool
ParseTable(const std::string &text, Table *table, std::string *error)
{
	// The result is built apart and moved out only at the end, so a bad line leaves the caller's
	// table untouched.
	Table t;
	std::istringstream in(text);
	std::string line;
	// Every line counts, comments and blank ones included, which keeps these numbers in step with
	// the lines that splitLines stores.
	for (int n = 1; std::getline(in, line); n++) {
		// The CR has to go here, because rest trims only spaces and tabs and would leave it at the
		// end of an instance ID.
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
