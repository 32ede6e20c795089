/*
 * Devices' properties in the simulated layer: how a device file holds
 * them, how SetupDiGetDeviceRegistryPropertyW serves them, and what they
 * do to the node's status and to the class installer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"

namespace {

// Holds backslashes and ampersands, yet is printable ASCII with no blank at either end, so it can
// stand on a plain device line.
const std::string kCamera = "USB\\VID_046D&PID_085E&MI_00\\7&3A1C2B9&0&0000";

/* Every keyword, plain and in hex, odd blanks, a CR LF line end. */
const std::string kEveryKeyword =
    "device present enabled none " + kCamera + "\n"
    "  class Camera\n"
    "\thexclassguid 7b63613365376162392d623463332d346165362d383235312d"
    "3537394546393333383930467d\n"
    "  hardwareid USB\\VID_046D&PID_085E&REV_0016&MI_00  \r\n"
    "  hexhardwareid 5553425c5649445f303436442650494420\n"
    "  compatibleid USB\\Class_0E\n"
    "  hexcompatibleid 55534220\n"
    "  hexdescription e69184e5838fe5a4b4\n"
    "  friendlyname Cam\xc3\xa9ra\n"
    "  problem 28\n"
    "  restartpending\n"
    "  cannotdisable\n"
    "  installer   ignores\n"
    "device absent disabled reboot ROOT\\OLD\\0000\n";

// Parses the text, checks each field, then formats and parses again to show that nothing is lost
// on the way.
TEST(DeviceFileProperties, ReadsEveryKeyword)
{
	sim::Table t;
	std::string error;
	ASSERT_TRUE(sim::ParseTable(kEveryKeyword, &t, &error)) << error;
	ASSERT_EQ(t.devices.size(), 2u);
	const sim::Device &d = t.devices[0];
	EXPECT_EQ(d.cls, "Camera");
	EXPECT_EQ(d.classGuid, "{ca3e7ab9-b4c3-4ae6-8251-579EF933890F}");
	// Plain and hex lines add to one list in file order. Trailing blanks and the CR are cut from
	// the plain value, while the blank written as hex 20 at the end of the second one is kept.
	EXPECT_EQ(d.hardwareIds, (std::vector<std::string>{
	    "USB\\VID_046D&PID_085E&REV_0016&MI_00", "USB\\VID_046D&PID "}));
	EXPECT_EQ(d.compatibleIds, (std::vector<std::string>{"USB\\Class_0E", "USB "}));
	EXPECT_EQ(d.description, "\xe6\x91\x84\xe5\x83\x8f\xe5\xa4\xb4");
	EXPECT_EQ(d.friendlyName, "Cam\xc3\xa9ra");
	EXPECT_EQ(d.problem, 28u);
	EXPECT_TRUE(d.restartPending);
	EXPECT_TRUE(d.cannotDisable);
	EXPECT_TRUE(d.installerIgnores);

	/* The device after it has none; written out, each reads back. */
	const sim::Device &old = t.devices[1];
	EXPECT_TRUE(old.cls.empty() && old.hardwareIds.empty() &&
	    old.problem == 0 && !old.restartPending && !old.cannotDisable);
	EXPECT_EQ(sim::FormatProperties(old), "");
	std::string text = sim::FormatDevice(d) + "\n" + sim::FormatProperties(d);
	// The form is chosen afresh from the value, not remembered from the input: the class GUID came
	// in hex and goes out plain, the friendly name came plain and goes out in hex because of its
	// é.
	EXPECT_EQ(sim::FormatProperties(d),
	    "  class Camera\n"
	    "  classguid {ca3e7ab9-b4c3-4ae6-8251-579EF933890F}\n"
	    "  hardwareid USB\\VID_046D&PID_085E&REV_0016&MI_00\n"
	    "  hexhardwareid 5553425c5649445f303436442650494420\n"
	    "  compatibleid USB\\Class_0E\n"
	    "  hexcompatibleid 55534220\n"
	    "  hexdescription e69184e5838fe5a4b4\n"
	    "  hexfriendlyname 43616dc3a97261\n"
	    "  problem 28\n"
	    "  restartpending\n"
	    "  cannotdisable\n"
	    "  installer ignores\n");
	sim::Table again;
	ASSERT_TRUE(sim::ParseTable(text, &again, &error)) << error;
	// Comparing the formatted text covers all the properties at once.
	EXPECT_EQ(sim::FormatProperties(again.devices[0]), sim::FormatProperties(d));
}

// name also becomes the suffix of the test's name, so it must be unique and made of letters and
// digits.
struct BadLine {
	const char *name;
	std::string text;
	std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in BadLine's namespace.
// Without it a failure would print the raw contents of the struct.
void
PrintTo(const BadLine &c, std::ostream *os)
{
	*os << c.name;
}

class DeviceFilePropertyError : public testing::TestWithParam<BadLine> {};

// The whole message is compared, so a change of wording in the parser has to be made here too.
TEST_P(DeviceFilePropertyError, NamesTheLine)
{
	sim::Table t;
	std::string error;
	EXPECT_FALSE(sim::ParseTable(GetParam().text, &t, &error));
	EXPECT_EQ(error, GetParam().error);
}

const std::string kDev = "# one device\ndevice present enabled none ROOT\\SYSTEM\\0000\n";

// The hex cases are chosen by their bytes. 410042 is A, NUL, B, and a NUL gets the same message as
// an odd number of digits. In 43ff the ff can never occur in UTF-8; c0af spells a slash in two
// bytes where one is enough; 43e691 stops one byte short of a three-byte character. SecondClass
// shows that class and hexclass fill the same field, so one of each is already a duplicate.
INSTANTIATE_TEST_SUITE_P(Sim, DeviceFilePropertyError, testing::Values(
    BadLine{"BeforeAnyDevice", "# none yet\n  class System\n" + kDev,
	"line 2: 'class' belongs to a device: a device line must come first"},
    BadLine{"EmptyValue", kDev + "  friendlyname   \n",
	"line 3: the friendlyname has no value"},
    BadLine{"OddHex", kDev + "  hexclass 436\n",
	"line 3: expected the class in hex, two digits a byte"},
    BadLine{"HexNul", kDev + "  hexdescription 410042\n",
	"line 3: expected the description in hex, two digits a byte"},
    BadLine{"NotUtf8", kDev + "  hexfriendlyname 43ff\n",
	"line 3: the friendlyname is not UTF-8"},
    BadLine{"OverlongUtf8", kDev + "  hexfriendlyname c0af\n",
	"line 3: the friendlyname is not UTF-8"},
    BadLine{"CutUtf8", kDev + "  hexfriendlyname 43e691\n",
	"line 3: the friendlyname is not UTF-8"},
    BadLine{"GuidWithoutBraces", kDev +
	"  classguid ca3e7ab9-b4c3-4ae6-8251-579ef933890f\n",
	"line 3: expected the class GUID as {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"},
    BadLine{"GuidNotHex", kDev +
	"  classguid {ca3e7ab9-b4c3-4ae6-8251-579ef933890g}\n",
	"line 3: expected the class GUID as {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"},
    BadLine{"SecondClass", kDev + "  class A\n  hexclass 42\n",
	"line 4: the device has a class already"},
    BadLine{"ProblemDisabled", kDev + "  problem 22\n",
	"line 3: problem 22 is a disabled device: write it disabled"},
    BadLine{"ProblemZero", kDev + "  problem 0\n",
	"line 3: expected a problem code (decimal, 1 or more), found '0'"},
    BadLine{"ProblemInHex", kDev + "  problem 0x1c\n",
	"line 3: expected a problem code (decimal, 1 or more), found '0x1c'"},
    BadLine{"SecondProblem", kDev + "  problem 28\n  problem 10\n",
	"line 4: the device has a problem already"},
    BadLine{"FlagWithText", kDev + "  cannotdisable yes\n",
	"line 3: unexpected text after cannotdisable"},
    BadLine{"InstallerOtherwise", kDev + "  installer fails\n",
	"line 3: expected installer ignores"},
    BadLine{"FlagHasNoHexForm", kDev + "  hexrestartpending\n",
	"line 3: expected device, hexdevice, a device's property, fault, delay "
	"or lasterror, found 'hexrestartpending'"}),
    [](const testing::TestParamInfo<BadLine> &i) { return i.param.name; });

/*
 * A change rewrites the device's line alone, so a device with a problem
 * that is disabled keeps its problem line: the file must still load.
 */
TEST(DeviceFileProperties, ProblemOfADisabledDeviceLoads)
{
	sim::Table t;
	std::string error;
	ASSERT_TRUE(sim::ParseTable("device present disabled none USB\\X\n"
	    "  problem 28\n", &t, &error)) << error;
	sim::Reset(t);
	ULONG status = 0, problem = 0;
	ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, 1, 0), CR_SUCCESS);
	// The problem on file is 28, but while the device is disabled the status call reports 22 in
	// its place.
	EXPECT_EQ(problem, 22u);
}

/* IDs and values go in hex exactly when not printable ASCII or blank-ended. */
TEST(DeviceFileProperties, HexOnlyWhereALineCannotHoldTheValue)
{
	// The second member says whether hex is needed. Double blanks inside a value and a leading #
	// do not call for it; a blank at either end, a control character or a non-ASCII byte does.
	const std::pair<std::string, bool> values[] = {
		{"USB\\VID_046D&PID_085E", false}, {"inner  blanks", false},
		{"!\"#$%&'()*+-./:;<=>?@[\\]^_`{|}~", false}, {"#first", false},
		{" lead", true}, {"trail ", true}, {"tab\tinside", true},
		{"del\x7f", true}, {"Cam\xc3\xa9ra", true}, {"", true},
	};
	for (const auto &v : values) {
		SCOPED_TRACE(v.first);
		EXPECT_EQ(sim::NeedsHex(v.first), v.second);
		// An empty value cannot make the round trip, since the parser refuses a property line
		// without a value.
		if (v.first.empty())
			continue;
		// ID and description get the same value, so both lines must come out in the same form.
		sim::Device d = Present(v.first);
		d.description = v.first;
		std::string text = sim::FormatDevice(d) + "\n" + sim::FormatProperties(d);
		EXPECT_EQ(text.rfind(v.second ? "hexdevice " : "device ", 0), 0u);
		// The two leading blanks are part of the pattern, so "  description " cannot match inside
		// "  hexdescription ".
		EXPECT_NE(text.find(v.second ? "  hexdescription " : "  description "),
		    std::string::npos);
		sim::Table t;
		std::string error;
		ASSERT_TRUE(sim::ParseTable(text, &t, &error)) << error;
		EXPECT_EQ(t.devices[0].id, v.first);
		EXPECT_EQ(t.devices[0].description, v.first);
	}
}

// Leaves the description and the compatible IDs unset on purpose of the failure table below, which
// asks for both and expects ERROR_INVALID_DATA.
sim::Device
Camera()
{
	sim::Device d = Present(kCamera);
	d.cls = "Camera";
	d.classGuid = "{CA3E7AB9-b4c3-4ae6-8251-579ef933890f}";
	d.hardwareIds = {"USB\\A", "B"};
	d.friendlyName = "C\xc3\xa9\xf0\x9f\x93\xb7\xed\xa0\x80";	/* Cé📷, a lone D800 */
	return d;
}

class RegistryProperty : public testing::Test {
protected:
	void SetUp() override
	{
		// The camera is second, so a lookup that just took the first device would return the wrong
		// properties or none.
		sim::Reset(sim::Table{{Present("ROOT\\SYSTEM\\0000"), Camera()},
		    {}, {}, {}});
		devs = SetupDiGetClassDevsA(NULL, NULL, NULL,
		    DIGCF_PRESENT | DIGCF_ALLCLASSES);
		memset(&dev, 0, sizeof(dev));
		// The API uses cbSize to check the caller's structure, so it is set before the first call
		// that takes dev.
		dev.cbSize = sizeof(dev);
		ASSERT_TRUE(SetupDiEnumDeviceInfo(devs, 1, &dev));
	}
	void TearDown() override { SetupDiDestroyDeviceInfoList(devs); }

	/* Reads property into a buffer of size bytes, filled with 0xee first. */
	BOOL Read(DWORD property, DWORD size, std::string *data = nullptr,
	    PSP_DEVINFO_DATA element = nullptr)
	{
		// The fill shows up bytes written past the data or on a failed call. The 0xdead values do
		// the same for type and required.
		memset(buf, 0xee, sizeof(buf));
		type = 0xdead;
		required = 0xdead;
		// A size of 0 passes a null buffer, the usual way to ask how much room is needed.
		BOOL ok = SetupDiGetDeviceRegistryPropertyW(devs,
		    element ? element : &dev, property, &type, size ? buf : NULL,
		    size, &required);
		// Saved at once, before another call can replace it. It has meaning only when ok is false.
		error = GetLastError();
		// Copies size bytes, not required bytes, so that a test can look at what lies after the
		// value. size must not exceed the 256 bytes of buf.
		if (data != nullptr)
			*data = std::string((const char *)buf, size);
		return ok;
	}

	HDEVINFO devs;
	SP_DEVINFO_DATA dev;
	BYTE buf[256];
	// Results of the latest Read; the next one overwrites them.
	DWORD type, required, error;
};

/* UTF-16LE, with the NUL; a list ends in a second NUL. */
TEST_F(RegistryProperty, ServesTextsAndListsAsUtf16)
{
	// The lengths are given because the texts contain NULs, where a plain conversion would stop.
	// "Camera" is 6 letters and a NUL, 7 units or 14 bytes. The hardware IDs take 6 units for
	// USB\A, 2 for B and 1 for the closing NUL, 18 bytes. In the friendly name the camera sign
	// becomes the pair D83D DCF7 and the lone D800 passes through as it is, which makes 6 units or
	// 12 bytes.
	const struct {
		DWORD property, type;
		std::string bytes;
	} served[] = {
		{SPDRP_CLASS, REG_SZ, std::string("C\0a\0m\0e\0r\0a\0\0\0", 14)},
		{SPDRP_CLASSGUID, REG_SZ, std::string("{\0C\0A\0", 6)},
		{SPDRP_HARDWAREID, REG_MULTI_SZ,
		    std::string("U\0S\0B\0\\\0A\0\0\0B\0\0\0\0\0", 18)},
		{SPDRP_FRIENDLYNAME, REG_SZ,
		    std::string("C\0\xe9\0\x3d\xd8\xf7\xdc\x00\xd8\0\0", 12)},
	};
	for (const auto &s : served) {
		SCOPED_TRACE(s.property);
		std::string data;
		ASSERT_TRUE(Read(s.property, sizeof(buf), &data)) << error;
		EXPECT_EQ(type, s.type);
		// Only the start of the GUID is compared, with its full size: 38 characters and a NUL, 78
		// bytes.
		if (s.property == SPDRP_CLASSGUID) {
			EXPECT_EQ(required, 78u);
			EXPECT_EQ(data.substr(0, 6), s.bytes);
			continue;
		}
		EXPECT_EQ(required, s.bytes.size());
		EXPECT_EQ(data.substr(0, s.bytes.size()), s.bytes);
		// The first byte after the value must still be the fill.
		EXPECT_EQ((unsigned char)data[s.bytes.size()], 0xee) << "wrote past its data";
	}
}

TEST_F(RegistryProperty, FailsAsTheRealOneDoes)
{
	// requiredSet marks the two cases of too little room, the only ones here that report a size:
	// 14 bytes for "Camera". In the others required keeps its 0xdead.
	const struct {
		const char *what;
		DWORD property, size, error;
		bool requiredSet;
	} failures[] = {
		{"a property the device has not", SPDRP_DEVICEDESC, 256,
		    ERROR_INVALID_DATA, false},
		{"the other list it has not", SPDRP_COMPATIBLEIDS, 256,
		    ERROR_INVALID_DATA, false},
		{"one the layer keeps none of", 0x5, 256, ERROR_INVALID_DATA, false},
		{"beyond the last property", SPDRP_MAXIMUM_PROPERTY, 256,
		    ERROR_INVALID_REG_PROPERTY, false},
		{"a buffer one byte short", SPDRP_CLASS, 13, ERROR_INSUFFICIENT_BUFFER,
		    true},
		{"no buffer, to learn the size", SPDRP_CLASS, 0,
		    ERROR_INSUFFICIENT_BUFFER, true},
	};
	for (const auto &f : failures) {
		SCOPED_TRACE(f.what);
		std::string data;
		EXPECT_FALSE(Read(f.property, f.size, &data));
		EXPECT_EQ(error, f.error);
		EXPECT_EQ(type, 0xdeadu) << "the type of data not given";
		EXPECT_EQ(required, f.requiredSet ? 14u : 0xdeadu);
		EXPECT_EQ(data, std::string(f.size, '\xee')) << "the buffer was written";
	}

	// A null buffer is accepted only with size 0. With a size of 16 it is an invalid parameter,
	// not a request for the length.
	EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(devs, &dev, SPDRP_CLASS,
	    NULL, NULL, 16, NULL));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
	ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(devs, &dev, SPDRP_CLASS,
	    NULL, buf, sizeof(buf), NULL)) << "type and size are optional";

	// Each trial starts from a fresh copy of dev and spoils one field, so the error can come from
	// that field alone.
	SP_DEVINFO_DATA wrong = dev;
	wrong.cbSize = 28;
	EXPECT_FALSE(Read(SPDRP_CLASS, 256, nullptr, &wrong));
	EXPECT_EQ(error, ERROR_INVALID_USER_BUFFER);
	wrong = dev;
	wrong.DevInst = 1;
	EXPECT_FALSE(Read(SPDRP_CLASS, 256, nullptr, &wrong));
	EXPECT_EQ(error, ERROR_NO_SUCH_DEVINST);
	EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(INVALID_HANDLE_VALUE, &dev,
	    SPDRP_CLASS, NULL, buf, sizeof(buf), NULL));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The fault entry makes the second call fail with error 5. The calls before and after it run
// normally, which the third shows by failing for a reason of its own, a 4-byte buffer.
TEST_F(RegistryProperty, FaultsAndIsRecorded)
{
	sim::Table t{{Camera()}, {{"SetupDiGetDeviceRegistryPropertyW", 2, 5}}, {}, {}};
	sim::Reset(t);
	devs = SetupDiGetClassDevsA(NULL, NULL, NULL, DIGCF_PRESENT | DIGCF_ALLCLASSES);
	ASSERT_TRUE(SetupDiEnumDeviceInfo(devs, 0, &dev));
	EXPECT_TRUE(Read(SPDRP_CLASS, 256));
	EXPECT_FALSE(Read(SPDRP_CLASS, 256));
	EXPECT_EQ(error, 5u);
	EXPECT_FALSE(Read(SPDRP_CLASS, 4));
	Calls reads;
	// The log also holds the calls that opened and enumerated the set, so it is filtered by name.
	for (const std::string &c : sim::Calls())
		if (c.rfind("SetupDiGetDeviceRegistryPropertyW", 0) == 0)
			reads.push_back(c);
	// The injected failure is recorded without a required size. The short buffer is recorded with
	// error 122 and the 14 bytes it would have needed.
	EXPECT_EQ(reads, (Calls{
	    GetProperty(1, 7, 256, 1, 14), GetPropertyFails(1, 7, 256, 5),
	    GetPropertyFails(1, 7, 4, 122, 14)}));
}

TEST(SimDeviceInfo, ClassGuidFromTheFile)
{
	sim::Device withGuid = Camera();
	sim::Reset(sim::Table{{Present("ROOT\\SYSTEM\\0000"), withGuid}, {}, {}, {}});
	HDEVINFO devs = SetupDiGetClassDevsA(NULL, NULL, NULL,
	    DIGCF_PRESENT | DIGCF_ALLCLASSES);
	SP_DEVINFO_DATA dev;
	// Filled with ones so that the all-zero GUID of the first device must have been written by the
	// call and not left over.
	memset(&dev, 0xff, sizeof(dev));
	dev.cbSize = sizeof(dev);
	ASSERT_TRUE(SetupDiEnumDeviceInfo(devs, 0, &dev));
	GUID none;
	memset(&none, 0, sizeof(none));
	EXPECT_EQ(memcmp(&dev.ClassGuid, &none, sizeof(none)), 0) << "GUID_NULL";
	ASSERT_TRUE(SetupDiEnumDeviceInfo(devs, 1, &dev));
	// The first three groups of the text become integers; the last two, 8251 and 579ef933890f,
	// become eight bytes in the order written.
	const GUID camera = {0xca3e7ab9, 0xb4c3, 0x4ae6,
	    {0x82, 0x51, 0x57, 0x9e, 0xf9, 0x33, 0x89, 0x0f}};
	EXPECT_EQ(memcmp(&dev.ClassGuid, &camera, sizeof(camera)), 0);
	SetupDiDestroyDeviceInfoList(devs);
}

/* What CM_Get_DevNode_Status says of each kind of device. */
TEST(SimStatus, FlagsAndProblemOfEachKind)
{
	struct Kind {
		const char *name;
		bool enabled;
		uint32_t problem;
		bool restartPending, cannotDisable;
		ULONG status, problemNumber;
	} kinds[] = {
		{"started", true, 0, false, false, 0x200a, 0},
		{"started, cannot be disabled", true, 0, false, true, 0xa, 0},
		{"started, restart pending", true, 0, true, false, 0x210a, 0},
		{"failed install", true, 28, false, false, 0x2400, 28},
		{"needs a restart", true, 14, true, true, 0x500, 14},
		{"disabled", false, 0, false, false, 0x2400, 22},
		{"disabled, restart pending", false, 0, true, true, 0x500, 22},
		{"disabled, its problem held back", false, 28, false, false, 0x2400, 22},
	};
	for (const Kind &k : kinds) {
		SCOPED_TRACE(k.name);
		sim::Device d = Present("ROOT\\X\\0", k.enabled);
		d.problem = k.problem;
		d.restartPending = k.restartPending;
		d.cannotDisable = k.cannotDisable;
		sim::Reset(sim::Table{{d}, {}, {}, {}});
		// Both outputs start at a value no row expects, so one left unwritten fails.
		ULONG status = 0xdead, problem = 0xdead;
		ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, 1, 0), CR_SUCCESS);
		EXPECT_EQ(status, k.status);
		EXPECT_EQ(problem, k.problemNumber);
	}
}

/* Class installers that do not do as asked: one refuses, one ignores. */
TEST(SimClassInstaller, RefusesOrIgnoresAsTheDeviceSays)
{
	// ok and error describe the installer call itself; enabledAfter and flags describe what it did
	// to the device.
	struct Run {
		const char *name;
		bool cannotDisable, ignores, enabled;
		DWORD state;
		bool ok;
		DWORD error;
		bool enabledAfter;
		DWORD flags;
	} runs[] = {
		{"cannot disable: a disable", true, false, true, DICS_DISABLE, false,
		    ERROR_NOT_DISABLEABLE, true, 0},
		{"cannot disable: an enable", true, false, false, DICS_ENABLE, true, 0,
		    true, DI_NEEDRESTART},
		{"ignores a disable", false, true, true, DICS_DISABLE, true, 0, true, 0},
		{"ignores an enable", false, true, false, DICS_ENABLE, true, 0, false, 0},
	};
	for (const Run &r : runs) {
		SCOPED_TRACE(r.name);
		// The device is set to need a restart on a change, so DI_NEEDRESTART appears only where a
		// change really took place: in the second row, and not where the request was refused or
		// ignored.
		sim::Device d = Present("ROOT\\X\\0", r.enabled, sim::Needs::Restart);
		d.cannotDisable = r.cannotDisable;
		d.installerIgnores = r.ignores;
		sim::Reset(sim::Table{{d}, {}, {}, {}});
		HDEVINFO devs = SetupDiGetClassDevsA(NULL, NULL, NULL,
		    DIGCF_PRESENT | DIGCF_ALLCLASSES);
		SP_DEVINFO_DATA dev;
		memset(&dev, 0, sizeof(dev));
		dev.cbSize = sizeof(dev);
		ASSERT_TRUE(SetupDiEnumDeviceInfo(devs, 0, &dev));
		SP_PROPCHANGE_PARAMS p;
		memset(&p, 0, sizeof(p));
		// This is the size of the header alone. The size of the whole structure goes to the call
		// below as its last argument.
		p.ClassInstallHeader.cbSize = sizeof(p.ClassInstallHeader);
		p.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
		p.StateChange = r.state;
		p.Scope = DICS_FLAG_GLOBAL;
		// The parameters must be stored before the class installer is called, because that call is
		// given only the function code and the device.
		ASSERT_TRUE(SetupDiSetClassInstallParamsA(devs, &dev,
		    &p.ClassInstallHeader, sizeof(p)));
		EXPECT_EQ(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, devs, &dev),
		    r.ok ? TRUE : FALSE);
		// The last error is looked at only after a failure; success need not reset it.
		if (!r.ok) {
			EXPECT_EQ(GetLastError(), r.error);
		}
		EXPECT_EQ(sim::Devices()[0].enabled, r.enabledAfter);
		SP_DEVINSTALL_PARAMS_A install;
		memset(&install, 0, sizeof(install));
		install.cbSize = sizeof(install);
		ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(devs, &dev, &install));
		EXPECT_EQ(install.Flags, r.flags);
		SetupDiDestroyDeviceInfoList(devs);
	}
}

/*
 * A failed read of the install parameters leaves the record asking for
 * a restart: only a caller that looks at the result knows not to.
 */
TEST(SimInstallParams, FailedReadLeavesRestartBits)
{
	// The first read of the install parameters is made to fail with 87, and the second is left to
	// work.
	sim::Table t{{Present("ROOT\\X\\0")},
	    {{"SetupDiGetDeviceInstallParamsA", 1, 87}}, {}, {}};
	sim::Reset(t);
	HDEVINFO devs = SetupDiGetClassDevsA(NULL, NULL, NULL,
	    DIGCF_PRESENT | DIGCF_ALLCLASSES);
	SP_DEVINFO_DATA dev;
	memset(&dev, 0, sizeof(dev));
	dev.cbSize = sizeof(dev);
	ASSERT_TRUE(SetupDiEnumDeviceInfo(devs, 0, &dev));
	SP_DEVINSTALL_PARAMS_A install;
	// Cleared first, so a restart bit seen after the failed call must have been put there by that
	// call.
	memset(&install, 0, sizeof(install));
	install.cbSize = sizeof(install);
	EXPECT_FALSE(SetupDiGetDeviceInstallParamsA(devs, &dev, &install));
	EXPECT_EQ(GetLastError(), 87u);
	EXPECT_NE(install.Flags & DI_NEEDRESTART, 0u);
	// Nothing has changed the device, so a successful read into the same record clears the restart
	// bit again.
	EXPECT_TRUE(SetupDiGetDeviceInstallParamsA(devs, &dev, &install));
	EXPECT_EQ(install.Flags, 0u);
	SetupDiDestroyDeviceInfoList(devs);
}

}
