/* The command line: which calls are requests, and what each run writes. */
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Stands at position 1 in the table below, which the tests index directly.
const char kReceiver[] = "USB\\VID_046D&PID_C52B\\6&1F6C82D0&0&3";

// The receiver sits between two other devices, so a search has to pass one to reach it, and a
// change to a neighbour on either side can be noticed. Only the receiver takes needs.
sim::Table
Devices(sim::Needs needs = sim::Needs::Nothing)
{
	sim::Table t;
	t.devices = {
		Present("ROOT\\SYSTEM\\0000"),
		Present(kReceiver, true, needs),
		Present("HID\\VID_046D&PID_C52B&MI_00\\7&2F4A1D3C&0&0000"),
	};
	return t;
}

struct UsageCase {
	const char *name;
	std::vector<std::string> args;
};

void
PrintTo(const UsageCase &c, std::ostream *os)
{
	*os << c.name;
}

class Usage : public testing::TestWithParam<UsageCase> {};

// The table holds a device that several of the argument lists name, so an empty call record shows
// that the request was rejected before the platform was asked anything. Usage goes to standard
// error, yet the status is 0.
TEST_P(Usage, PrintsBannerAndUsageAndTouchesNoDevice)
{
	sim::Reset(Devices());
	Output o;
	EXPECT_EQ(RunMain(GetParam().args, &o), 0);
	EXPECT_EQ(o.err, kUsageText);
	EXPECT_EQ(o.out, "");
	EXPECT_TRUE(sim::Calls().empty());
}

// Most of these use a valid ID, leaving the action or the argument count as the sole reason for
// refusal. The match is on the very first character and its case: "A", "-d" and " a" are not
// requests.
INSTANTIATE_TEST_SUITE_P(Cli, Usage, testing::Values(
    UsageCase{"NoArguments", {}},
    UsageCase{"ActionOnly", {"a"}},
    UsageCase{"IdOnly", {kReceiver}},
    UsageCase{"ThreeArguments", {"d", kReceiver, "extra"}},
    UsageCase{"CapitalA", {"A", kReceiver}},
    UsageCase{"CapitalD", {"D", kReceiver}},
    UsageCase{"EmptyAction", {"", kReceiver}},
    UsageCase{"OtherLetter", {"e", kReceiver}},
    UsageCase{"LeadingDash", {"-d", kReceiver}},
    UsageCase{"LeadingBlank", {" a", kReceiver}}),
    [](const testing::TestParamInfo<UsageCase> &i) { return i.param.name; });

struct ActionCase {
	const char *action;
	bool enables;
};

void
PrintTo(const ActionCase &c, std::ostream *os)
{
	*os << c.action;
}

class Action : public testing::TestWithParam<ActionCase> {};

/* Only the first letter counts: the device ends in the state it names. */
TEST_P(Action, FirstLetterChoosesTheState)
{
	sim::Table t = Devices();
	// Starts opposite to the expected end state, so that a run which changes nothing fails.
	t.devices[1].enabled = !GetParam().enables;
	sim::Reset(t);
	Output o;
	EXPECT_EQ(RunMain({GetParam().action, kReceiver}, &o), 0);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(sim::Devices()[1].enabled, GetParam().enables);
	EXPECT_EQ(sim::Devices()[0].enabled, true);
	EXPECT_EQ(sim::Devices()[2].enabled, true);
}

INSTANTIATE_TEST_SUITE_P(Cli, Action, testing::Values(
    ActionCase{"a", true}, ActionCase{"add", true}, ActionCase{"a1", true},
    ActionCase{"d", false}, ActionCase{"disable", false},
    ActionCase{"delete", false}, ActionCase{"d1", false}),
    [](const testing::TestParamInfo<ActionCase> &i) {
	    // Test names may hold only letters, digits and underscores. The actions here qualify and
	    // serve as their own names; one such as "-d" would need a separate name, as UsageCase has.
	    return std::string(i.param.action);
    });

struct OutcomeCase {
	const char *name;
	std::string id;
	sim::Needs needs;
	std::vector<sim::Fault> faults;
	int status;
	std::string err;
};

void
PrintTo(const OutcomeCase &c, std::ostream *os)
{
	*os << c.name;
}

class Outcome : public testing::TestWithParam<OutcomeCase> {};

// Both last-error modes must give the same status and message, so the program's answer cannot rest
// on whether a successful call clears the code.
TEST_P(Outcome, MapsTheAnswerOntoStatusAndMessage)
{
	const OutcomeCase &c = GetParam();
	for (sim::LastError mode : {sim::LastError::ClearedOnSuccess,
	    sim::LastError::KeptOnSuccess}) {
		sim::Table t = Devices(c.needs);
		t.faults = c.faults;
		t.lastError = mode;
		sim::Reset(t);
		Output o;
		EXPECT_EQ(RunMain({"d", c.id}, &o), c.status);
		EXPECT_EQ(o.err, c.err);
		EXPECT_EQ(o.out, "");
		// Holds after failures too: a set that was opened must be closed on each path out.
		EXPECT_EQ(sim::OpenSets(), 0u);
	}
}

// A step that fails prints its own message first, then "Device not found" follows and the status
// is 1, the same as for an ID that is absent. A needed restart or reboot prints a line but leaves
// the status at 0. A step failing with 259, the code that also ends a walk, or with 0 must still
// count as a failure. If the install parameters cannot be read, the restart goes unreported and
// the run succeeds.
INSTANTIATE_TEST_SUITE_P(Cli, Outcome, testing::Values(
    OutcomeCase{"Changed", kReceiver, sim::Needs::Nothing, {}, 0, ""},
    OutcomeCase{"NeedsRestart", kReceiver, sim::Needs::Restart, {}, 0,
	"SetClassInstallParams\n"},
    OutcomeCase{"NeedsReboot", kReceiver, sim::Needs::Reboot, {}, 0,
	"SetClassInstallParams\n"},
    OutcomeCase{"NoSuchDevice", "USB\\VID_FFFF&PID_0000\\1", sim::Needs::Nothing,
	{}, 1, "Device not found\n"},
    OutcomeCase{"SetNotObtained", kReceiver, sim::Needs::Nothing,
	{{"SetupDiGetClassDevsA", 1, 5}}, 1, "Device not found\n"},
    OutcomeCase{"InstallerFails", kReceiver, sim::Needs::Nothing,
	{{"SetupDiCallClassInstaller", 1, 5}}, 1,
	"SetClassInstallParams (3)\nDevice not found\n"},
    OutcomeCase{"StepFailsLeavingEndOfSetCode", kReceiver, sim::Needs::Nothing,
	{{"SetupDiSetClassInstallParamsA", 1, 259}}, 1,
	"SetClassInstallParams (1)\nDevice not found\n"},
    OutcomeCase{"StepFailsLeavingSuccessCode", kReceiver, sim::Needs::Nothing,
	{{"SetupDiSetClassInstallParamsA", 2, 0}}, 1,
	"SetClassInstallParams (2)\nDevice not found\n"},
    OutcomeCase{"SilentReadOfInstallParamsFails", kReceiver,
	sim::Needs::Restart, {{"SetupDiGetDeviceInstallParamsA", 1, 87}}, 0, ""}),
    [](const testing::TestParamInfo<OutcomeCase> &i) { return i.param.name; });

}
