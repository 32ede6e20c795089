/*
 * The simulated platform is the judge of the tool's calls, so it must
 * refuse what the real interface refuses, and read its files strictly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "harness.h"

namespace {

// The caller owns the returned set and must release it, or it stays in the count of open sets.
HDEVINFO
OpenAll()
{
	// With DIGCF_ALLCLASSES the class may be NULL, and DIGCF_PRESENT leaves absent devices out.
	return SetupDiGetClassDevsA(NULL, NULL, NULL,
	    DIGCF_PRESENT | DIGCF_ALLCLASSES);
}

// Builds a property-change request that the simulation accepts when state and scope are valid.
// HwProfile stays zero, which stands for the current hardware profile.
SP_PROPCHANGE_PARAMS
Params(DWORD state, DWORD scope)
{
	SP_PROPCHANGE_PARAMS p;
	memset(&p, 0, sizeof(p));
	// This is the size of the header alone, not of the whole record. RefusesRecordsOfTheWrongSize
	// puts the whole size here and is refused.
	p.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
	p.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
	p.StateChange = state;
	p.Scope = scope;
	return p;
}

// Gives each test an open set over two present devices, with dev holding the second element, so
// the tests look for its state at sim::Devices()[1].
class SimPlatform : public testing::Test {
protected:
	void SetUp() override
	{
		// After the devices come the faults, the last-error mode and the delays, here all left at
		// their empty or zero values.
		sim::Reset(sim::Table{{Present("ROOT\\SYSTEM\\0000"),
		    Present("USB\\VID_046D&PID_C52B\\6&1F6C82D0&0&3")}, {}, {}, {}});
		devs = OpenAll();
		memset(&dev, 0, sizeof(dev));
		// The size must be filled in before the record is passed, since a record with another size
		// is refused.
		dev.cbSize = sizeof(dev);
		// A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
		// unfilled dev.
		ASSERT_TRUE(SetupDiEnumDeviceInfo(devs, 1, &dev));
	}
	void TearDown() override { SetupDiDestroyDeviceInfoList(devs); }

	// Takes the record by value so that a test can pass a temporary. The header is the record's
	// first member, so its address is that of the whole record, and size says how much of it is
	// offered.
	bool Set(SP_PROPCHANGE_PARAMS p, DWORD size = sizeof(SP_PROPCHANGE_PARAMS))
	{
		return SetupDiSetClassInstallParamsA(devs, &dev,
		    &p.ClassInstallHeader, size);
	}

	HDEVINFO devs;
	SP_DEVINFO_DATA dev;
};

TEST_F(SimPlatform, RefusesRecordsOfTheWrongSize)
{
	SP_DEVINFO_DATA small = dev;
	// Only the stated size is wrong; the memory behind it is complete.
	small.cbSize = sizeof(small) - 4;
	EXPECT_FALSE(SetupDiEnumDeviceInfo(devs, 0, &small));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
	// No parameters have been set yet, which would give ERROR_NO_CLASSINSTALL_PARAMS, so the
	// expected code also shows that the record's size is judged first.
	EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, devs, &small));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

	SP_PROPCHANGE_PARAMS p = Params(DICS_DISABLE, DICS_FLAG_GLOBAL);
	p.ClassInstallHeader.cbSize = sizeof(SP_PROPCHANGE_PARAMS);
	EXPECT_FALSE(Set(p));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
	// Here the header is right but the size passed covers nothing beyond it, leaving out the state
	// and scope. That gives a different code from a wrong cbSize.
	EXPECT_FALSE(Set(Params(DICS_DISABLE, DICS_FLAG_GLOBAL),
	    sizeof(SP_CLASSINSTALL_HEADER)));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

	SP_DEVINSTALL_PARAMS_A install;
	memset(&install, 0, sizeof(install));
	install.cbSize = 296;
	EXPECT_FALSE(SetupDiGetDeviceInstallParamsA(devs, &dev, &install));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
}

TEST_F(SimPlatform, RefusesOutOfRangeStatesAndScopes)
{
	EXPECT_FALSE(Set(Params(0, DICS_FLAG_GLOBAL)));
	EXPECT_FALSE(Set(Params(DICS_DISABLE, 0)));
	EXPECT_FALSE(Set(Params(DICS_DISABLE, DICS_FLAG_CONFIGGENERAL)));
	SP_PROPCHANGE_PARAMS p = Params(DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC);
	// The same scope with profile 0 is accepted in InstallerAppliesTheParametersInForce, so the
	// profile number alone causes this refusal.
	p.HwProfile = 3;
	EXPECT_FALSE(Set(p));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SimPlatform, KnowsOnlyElementsItHandedOut)
{
	SP_DEVINFO_DATA made;
	memset(&made, 0, sizeof(made));
	made.cbSize = sizeof(made);
	// The device number and size match the real element, but the remaining fields are zero. An
	// element must therefore be recognised by more than its device number.
	made.DevInst = dev.DevInst;
	EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, devs, &made));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SimPlatform, InstallerAppliesTheParametersInForce)
{
	// The installer has nothing to apply until parameters have been set for the element.
	EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, devs, &dev));
	EXPECT_EQ(GetLastError(), ERROR_NO_CLASSINSTALL_PARAMS);
	ASSERT_TRUE(Set(Params(DICS_DISABLE, DICS_FLAG_GLOBAL)));
	// The second request replaces the first, so the installer enables the device, although
	// disabling was asked for before.
	ASSERT_TRUE(Set(Params(DICS_ENABLE, DICS_FLAG_CONFIGSPECIFIC)));
	ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, devs, &dev));
	EXPECT_TRUE(sim::Devices()[1].enabled);
	// The device began enabled, so this round, which ends with it disabled, shows that the
	// installer really writes the state.
	ASSERT_TRUE(Set(Params(DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC)));
	ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, devs, &dev));
	EXPECT_FALSE(sim::Devices()[1].enabled);
}

TEST_F(SimPlatform, ReleasedSetIsAnInvalidHandle)
{
	HDEVINFO other = OpenAll();
	ASSERT_TRUE(SetupDiDestroyDeviceInfoList(other));
	EXPECT_FALSE(SetupDiDestroyDeviceInfoList(other));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
	EXPECT_FALSE(SetupDiEnumDeviceInfo(other, 0, &dev));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
	// The one set left is the fixture's own, so the refused second release must not have been
	// counted.
	EXPECT_EQ(sim::OpenSets(), 1u);
}

TEST_F(SimPlatform, IdReadLikeTheRealOne)
{
	char buf[8];
	memset(buf, '*', sizeof(buf));
	// The read is told of 7 bytes while the buffer has 8. "ROOT\SY" fills those 7, and the '*' in
	// the eighth shows that neither text nor a NUL was written past the given length.
	EXPECT_EQ(CM_Get_Device_IDA(dev.DevInst - 1, buf, 7, 0), CR_BUFFER_SMALL);
	EXPECT_EQ(std::string(buf, 8), "ROOT\\SY*") << "cut short, unterminated";
	EXPECT_EQ(CM_Get_Device_IDA(99, buf, sizeof(buf), 0), CR_INVALID_DEVNODE);
	// The buffer is also too short for this ID, so the expected code shows that the flags are
	// judged before the length.
	EXPECT_EQ(CM_Get_Device_IDA(1, buf, sizeof(buf), 1), CR_INVALID_FLAG);
}

TEST(SimLastError, ModeDecidesWhetherSuccessClearsTheCode)
{
	for (auto mode : {sim::LastError::ClearedOnSuccess,
	    sim::LastError::KeptOnSuccess}) {
		sim::Table t{{Present("ROOT\\SYSTEM\\0000")}, {}, mode, {}};
		sim::Reset(t);
		// Set after the reset, as a marker: a successful open must leave 1234 in one mode and 0 in
		// the other.
		SetLastError(1234);
		HDEVINFO devs = OpenAll();
		EXPECT_EQ(GetLastError(),
		    mode == sim::LastError::KeptOnSuccess ? 1234u : 0u);
		SetupDiDestroyDeviceInfoList(devs);
	}
}

struct FileCase {
	const char *name;
	std::string text;
	std::string error;
};

void
PrintTo(const FileCase &c, std::ostream *os)
{
	*os << c.name;
}

class DeviceFile : public testing::TestWithParam<FileCase> {};

// The whole message is compared, so its wording and line number are both fixed by the rows below.
TEST_P(DeviceFile, NamesTheBadLine)
{
	sim::Table t;
	std::string error;
	EXPECT_FALSE(sim::ParseTable(GetParam().text, &t, &error));
	EXPECT_EQ(error, GetParam().error);
}

const std::string kGood = "# devices\ndevice present enabled none ROOT\\SYSTEM\\0000\n";

// Numbers are tried at their edges: a call count of 0 is refused because counting starts at 1, and
// 0x100000000 is one more than 32 bits can hold. In the hex rows 524 has an odd digit, 52zz has
// letters outside hex, and 520052 holds a zero byte, which could not be part of a C string.
INSTANTIATE_TEST_SUITE_P(Sim, DeviceFile, testing::Values(
    FileCase{"UnknownKeyword", kGood + "devise present enabled none X\n",
	"line 3: expected device, hexdevice, a device's property, fault, delay or lasterror, found 'devise'"},
    FileCase{"BadPresence", "device here enabled none X\n",
	"line 1: expected present or absent, found 'here'"},
    FileCase{"BadState", "device present on none X\n",
	"line 1: expected enabled or disabled, found 'on'"},
    FileCase{"BadNeeds", "\r\ndevice present enabled soon X\r\n",
	"line 2: expected none, restart or reboot, found 'soon'"},
    FileCase{"MissingId", kGood + "device present enabled none   \n",
	"line 3: the device has no instance ID"},
    FileCase{"UnknownFunction", "fault SetupDiOpenDeviceInfoA 1 5\n",
	"line 1: no such function 'SetupDiOpenDeviceInfoA'"},
    FileCase{"ZeroCount", "fault SetupDiEnumDeviceInfo 0 5\n",
	"line 1: expected the call's count (1 or more), found '0'"},
    FileCase{"CodeTooLarge", "fault SetupDiEnumDeviceInfo 1 0x100000000\n",
	"line 1: expected an error code, found '0x100000000'"},
    FileCase{"IdReadCannotSucceedAsAFault", "fault CM_Get_Device_IDA 1 0\n",
	"line 1: CM_Get_Device_IDA fails only with a nonzero CONFIGRET"},
    FileCase{"DelayOfUnknownFunction", kGood + "delay SetupDiInstallDevice 2000\n",
	"line 3: no such function 'SetupDiInstallDevice'"},
    FileCase{"DelayNotANumber", "delay SetupDiCallClassInstaller 2s\n",
	"line 1: expected the delay in milliseconds, found '2s'"},
    FileCase{"DelayNegative", "delay SetupDiCallClassInstaller -5\n",
	"line 1: expected the delay in milliseconds, found '-5'"},
    FileCase{"DelayWithMore", "delay SetupDiCallClassInstaller 5 1\n",
	"line 1: unexpected text after the delay"},
    FileCase{"BadMode", "lasterror sometimes\n",
	"line 1: expected lasterror kept or lasterror cleared"},
    FileCase{"OddHexDigits", "hexdevice present enabled none 524\n",
	"line 1: expected the instance ID in hex, two digits a byte"},
    FileCase{"NotHex", "hexdevice present enabled none 52zz\n",
	"line 1: expected the instance ID in hex, two digits a byte"},
    FileCase{"HexNul", "hexdevice present enabled none 520052\n",
	"line 1: expected the instance ID in hex, two digits a byte"}),
    [](const testing::TestParamInfo<FileCase> &i) { return i.param.name; });

TEST(DeviceFileRead, ReadsEveryKindOfLine)
{
	sim::Table t;
	std::string error;
	ASSERT_TRUE(sim::ParseTable(
	    "# a comment\n"
	    "lasterror kept\n"
	    "device absent disabled reboot  SWD\\With Blanks\\1 \t\r\n"
	    "fault SetupDiCallClassInstaller 2 0xE0000235\n"
	    "delay SetupDiCallClassInstaller 0x10\n", &t, &error))
	    << error;
	ASSERT_EQ(t.devices.size(), 1u);
	// The extra blank before the ID and the blank, tab and CR after it are dropped, while the
	// blank inside it stays.
	EXPECT_EQ(t.devices[0].id, "SWD\\With Blanks\\1");
	EXPECT_FALSE(t.devices[0].present);
	EXPECT_FALSE(t.devices[0].enabled);
	EXPECT_EQ(t.devices[0].needs, sim::Needs::Reboot);
	// Lines count from 1 and include the comment and the lasterror line.
	EXPECT_EQ(t.devices[0].line, 3);
	// Written back with single blanks between the fields, whatever spacing the line was read with.
	EXPECT_EQ(sim::FormatDevice(t.devices[0]),
	    "device absent disabled reboot SWD\\With Blanks\\1");
	ASSERT_EQ(t.faults.size(), 1u);
	EXPECT_EQ(t.faults[0].function, "SetupDiCallClassInstaller");
	EXPECT_EQ(t.faults[0].call, 2u);
	EXPECT_EQ(t.faults[0].code, 0xE0000235u);
	EXPECT_EQ(t.lastError, sim::LastError::KeptOnSuccess);
	ASSERT_EQ(t.delays.size(), 1u);
	EXPECT_EQ(t.delays[0].function, "SetupDiCallClassInstaller");
	// Delays may be given in hex: 0x10 is 16.
	EXPECT_EQ(t.delays[0].milliseconds, 16u);
}

/* A delay holds up the function it names, and no other. */
TEST(SimDelay, HoldsUpOnlyTheNamedFunction)
{
	using Clock = std::chrono::steady_clock;
	const auto delay = std::chrono::milliseconds(300);
	sim::Table t{{Present("ROOT\\SYSTEM\\0000")}, {}, {},
	    {{"SetupDiCallClassInstaller", 300}}};
	sim::Reset(t);
	auto start = Clock::now();
	HDEVINFO devs = OpenAll();
	SP_DEVINFO_DATA dev;
	memset(&dev, 0, sizeof(dev));
	dev.cbSize = sizeof(dev);
	ASSERT_TRUE(SetupDiEnumDeviceInfo(devs, 0, &dev));
	SP_PROPCHANGE_PARAMS p = Params(DICS_DISABLE, DICS_FLAG_GLOBAL);
	ASSERT_TRUE(SetupDiSetClassInstallParamsA(devs, &dev,
	    &p.ClassInstallHeader, sizeof(p)));
	// Opening, enumerating and setting parameters must together take less than the delay, which
	// fails if it is applied to one of them.
	EXPECT_LT(Clock::now() - start, delay) << "the other calls waited";
	// Restarted so that the lower limit below measures the installer call alone.
	start = Clock::now();
	EXPECT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, devs, &dev));
	EXPECT_GE(Clock::now() - start, delay);
	// A delayed call still does its work.
	EXPECT_FALSE(sim::Devices()[0].enabled);
	SetupDiDestroyDeviceInfoList(devs);
}

/*
 * Every ID a device reports reads back the same from the line it is
 * stored as, in hex where the plain form would lose some of it.
 */
TEST(DeviceFileRead, EveryIdReadsBackAsItWas)
{
	const std::string ids[] = {
		"ROOT\\SYSTEM\\0000", "SWD\\inner  blanks\\1", " leading blank",
		"trailing tab\t", "ends in CR\r", "two\nlines", "\tboth ",
		"#not a comment", "\xe9t\xe9\x7f", "quote\"and\\",
	};
	for (const std::string &id : ids) {
		SCOPED_TRACE(id);
		sim::Device d = Present(id, false);
		std::string line = sim::FormatDevice(d);
		// Searching backwards from position 0 can match only at the start, so this tests the
		// line's first word.
		EXPECT_EQ(line.rfind(sim::NeedsHex(id) ? "hexdevice " : "device ", 0), 0u);
		sim::Table t;
		std::string error;
		// The CR LF is added to show that the line ending is not taken into the ID. An ID that
		// itself ends in CR is told apart only by its hex form.
		ASSERT_TRUE(sim::ParseTable(line + "\r\n", &t, &error)) << error;
		ASSERT_EQ(t.devices.size(), 1u);
		EXPECT_EQ(t.devices[0].id, id);
		EXPECT_FALSE(t.devices[0].enabled);
		// Formatting the parsed device again must give the same line, so storing a table
		// repeatedly does not alter it.
		EXPECT_EQ(sim::FormatDevice(t.devices[0]), line);
	}
	EXPECT_FALSE(sim::NeedsHex("SWD\\inner  blanks\\1"));
	// Blanks before a plain ID are skipped when the line is read, so a leading one survives only
	// in hex. Blanks inside an ID are kept and need no hex.
	EXPECT_TRUE(sim::NeedsHex(" leading blank"));
}

}
