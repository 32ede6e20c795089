/*
 * The state change on its own: each step's failure, the restart check,
 * and the records handed to the platform.
 */
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using sim::Fault;
using sim::LastError;
using sim::Needs;

// answer and changed are separate expectations: what the function returns, and whether the device
// really switched state.
struct ChangeCase {
	const char *name;
	DWORD state;
	Needs needs;
	std::vector<Fault> faults;
	bool answer;
	bool changed;
	std::string err;
	Calls calls;	/* after the set is obtained */
};

void
PrintTo(const ChangeCase &c, std::ostream *os)
{
	*os << c.name;
}

class Change_ : public testing::TestWithParam<ChangeCase> {};

const unsigned kNode = 2;	/* element 1 of the set */

// Each case runs six times, over three leftover codes and both last-error modes, against the same
// expectations. The outcome therefore may not depend on a code that an earlier call left behind.
TEST_P(Change_, RunsTheStepsInOrderAndStopsAtAFailure)
{
	const ChangeCase &c = GetParam();
	for (unsigned leftBehind : {0u, 259u, 5u}) {
	for (LastError mode : {LastError::ClearedOnSuccess,
	    LastError::KeptOnSuccess}) {
		SCOPED_TRACE("code before the call " + std::to_string(leftBehind) +
		    (mode == LastError::KeptOnSuccess ? ", kept" : ", cleared"));
		// The device starts in the state opposite to the one requested, so a change that did
		// nothing would show.
		bool enabledBefore = c.state != DICS_ENABLE;
		sim::Table t;
		t.devices = {Present("ROOT\\SYSTEM\\0000"),
		    Present("USB\\VID_046D&PID_C52B\\6&1F6C82D0&0&3",
			enabledBefore, c.needs)};
		t.faults = c.faults;
		t.lastError = mode;
		// Starting over on each pass empties the call record, which is compared whole below.
		sim::Reset(t);
		HDEVINFO devs = SetupDiGetClassDevsA(NULL, NULL, NULL,
		    DIGCF_PRESENT | DIGCF_ALLCLASSES);
		ASSERT_NE(devs, INVALID_HANDLE_VALUE);
		// Comes after the set is opened, since a successful open may itself reset the code.
		SetLastError(leftBehind);

		// Starts as the wrong answer, so the check below passes only if the call assigned the
		// expected one.
		bool answer = !c.answer;
		Output o = Capture([&] {
			answer = ChangeDeviceState(c.state, 1, devs);
		});
		EXPECT_EQ(answer, c.answer);
		EXPECT_EQ(o.err, c.err);
		EXPECT_EQ(o.out, "");
		// An exact comparison: a step run after a failure, or a set closed too early, would add a
		// line and fail here. The opening call is the test's own, hence the prefix.
		EXPECT_EQ(sim::Calls(), Calls{OpenSet()} + c.calls);
		EXPECT_EQ(sim::Devices()[1].enabled,
		    c.changed ? !enabledBefore : enabledBefore);
		EXPECT_TRUE(sim::Devices()[0].enabled);
		EXPECT_EQ(sim::OpenSets(), 1u) << "the set is only borrowed";
		// Closed only after the checks, so that the count above still sees the borrowed set open.
		SetupDiDestroyDeviceInfoList(devs);
	}
	}
}

const DWORD kOff = DICS_DISABLE, kOn = DICS_ENABLE;
// These are 1 and 2, the scopes that Change writes as plain numbers.
const DWORD kGlobal = DICS_FLAG_GLOBAL, kProfile = DICS_FLAG_CONFIGSPECIFIC;

// In a failing case the expected calls end with the one that fails. Codes 0 and 259 appear as
// failures because they could pass for success or for the end of the set. InstallerFails asks for
// a restart yet expects no restart message, as the install parameters are not read after a
// failure. When that read itself fails, the device has already changed, so the answer stays true
// and nothing is printed.
INSTANTIATE_TEST_SUITE_P(Change, Change_, testing::Values(
    ChangeCase{"Disable", kOff, Needs::Nothing, {}, true, true, "",
	Change(1, kNode, kOff)},
    ChangeCase{"Enable", kOn, Needs::Nothing, {}, true, true, "",
	Change(1, kNode, kOn)},
    ChangeCase{"NeedsRestart", kOff, Needs::Restart, {}, true, true,
	"SetClassInstallParams\n", Change(1, kNode, kOff, DI_NEEDRESTART)},
    ChangeCase{"NeedsReboot", kOn, Needs::Reboot, {}, true, true,
	"SetClassInstallParams\n", Change(1, kNode, kOn, DI_NEEDREBOOT)},
    ChangeCase{"ReadOfInstallParamsFailsSilently", kOff, Needs::Restart,
	{{"SetupDiGetDeviceInstallParamsA", 1, 87}}, true, true, "",
	{Enum(1, kNode), SetParams(kNode, kOff, kGlobal),
	    SetParams(kNode, kOff, kProfile), CallInstaller(kNode),
	    GetInstallParams(kNode, 0, 87)}},
    ChangeCase{"ElementReadFails", kOff, Needs::Nothing,
	{{"SetupDiEnumDeviceInfo", 1, 259}}, false, false,
	"Error: EnumDeviceInfo\n", {Enum(1, 0, 259)}},
    ChangeCase{"FirstParameterCallFails", kOff, Needs::Nothing,
	{{"SetupDiSetClassInstallParamsA", 1, 5}}, false, false,
	"SetClassInstallParams (1)\n",
	{Enum(1, kNode), SetParams(kNode, kOff, kGlobal, 5)}},
    ChangeCase{"FirstParameterCallFailsWithSuccessCode", kOn, Needs::Nothing,
	{{"SetupDiSetClassInstallParamsA", 1, 0}}, false, false,
	"SetClassInstallParams (1)\n",
	{Enum(1, kNode), SetParams(kNode, kOn, kGlobal, 0)}},
    ChangeCase{"SecondParameterCallFails", kOff, Needs::Nothing,
	{{"SetupDiSetClassInstallParamsA", 2, 259}}, false, false,
	"SetClassInstallParams (2)\n",
	{Enum(1, kNode), SetParams(kNode, kOff, kGlobal),
	    SetParams(kNode, kOff, kProfile, 259)}},
    ChangeCase{"InstallerFails", kOff, Needs::Restart,
	{{"SetupDiCallClassInstaller", 1, 5}}, false, false,
	"SetClassInstallParams (3)\n",
	{Enum(1, kNode), SetParams(kNode, kOff, kGlobal),
	    SetParams(kNode, kOff, kProfile), CallInstaller(kNode, 5)}}),
    [](const testing::TestParamInfo<ChangeCase> &i) { return i.param.name; });

}
