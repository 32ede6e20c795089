/*
 * The search over the present devices: what is matched, which element is
 * changed, how the answer is judged, and the exact calls made.
 */
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using sim::Fault;
using sim::LastError;

const std::string kMouse = "HID\\VID_046D&PID_C52B&MI_00\\7&2F4A1D3C&0&0000";
const std::string kNic =
    "PCI\\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10\\3&11583659&0&FE";
const std::string kRoot = "ROOT\\SYSTEM\\0000";
// The prefix is 5 characters, so 5 + 1018 makes 1023, which with its terminating NUL just fills a
// 1024-byte buffer. kLong1024 is one character longer and no longer fits.
const std::string kLong1023 = "ROOT\\" + std::string(1018, 'L');
const std::string kLong1024 = kLong1023 + "X";
// Neither 't' nor '}' is a hex digit, so each \xe9 escape ends where it should. The blank, tab and
// 0x7f at the end would expose any trimming or character classification in the comparison.
const std::string kOdd = "SWD\\Odd Name\\{\xe9t\xe9}&#!%^~ \t\x7f";

// No table index here reaches this value, so a row that uses it expects every device to stay
// enabled.
const unsigned kNoElement = ~0u;

// One row of the table below. The rows fill it by position, so a new or moved field means changing
// all of them.
struct SearchCase {
	const char *name;
	std::vector<sim::Device> devices;
	// Each fault names a function, which of its calls fails, counted from 1, and the code it
	// leaves. In ElementNotReadAgain the walk over three devices takes four SetupDiEnumDeviceInfo
	// calls, the last one finding the end, so call 5 is the second reading of the matched element.
	std::vector<Fault> faults;
	std::string wanted;
	// Judged apart from changed: in ReleaseFails device 1 has been disabled, yet the answer is
	// false because releasing the set failed.
	bool answer;
	unsigned changed;	/* table index of the changed device */
	std::string err;
	Calls calls;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its messages
// instead of the raw bytes of the struct.
void
PrintTo(const SearchCase &c, std::ostream *os)
{
	*os << c.name;
}

class Search : public testing::TestWithParam<SearchCase> {};

// Each row sets up the simulated devices, asks for one ID to be disabled, then compares the
// answer, both output streams, the call log and the state of every device.
TEST_P(Search, FindsJudgesAndReleases)
{
	const SearchCase &c = GetParam();
	// Both modes must give identical results, so the answer cannot hang on a last-error code that
	// a successful call happened to clear or to leave behind.
	for (LastError mode : {LastError::ClearedOnSuccess,
	    LastError::KeptOnSuccess}) {
		SCOPED_TRACE(mode == LastError::KeptOnSuccess ? "kept" : "cleared");
		sim::Table t;
		t.devices = c.devices;
		t.faults = c.faults;
		t.lastError = mode;
		// Done anew for each mode, because the first pass may have disabled a device and used up a
		// fault.
		sim::Reset(t);
		bool answer = true;
		Output o = Capture([&] {
			answer = SetDeviceStateById(c.wanted.c_str(), false);
		});
		EXPECT_EQ(answer, c.answer);
		EXPECT_EQ(o.err, c.err);
		EXPECT_EQ(o.out, "");
		// The whole log is compared, so an extra, missing or reordered call fails the row even
		// when the answer is right. That includes the release of the set, which ends every row
		// whose set was obtained.
		EXPECT_EQ(sim::Calls(), c.calls);
		// This relies on every device of a row starting enabled. With changed at 2, devices 0 and
		// 1 must still be enabled and device 2 must not. The index counts absent devices too.
		for (size_t i = 0; i < c.devices.size(); i++)
			EXPECT_EQ(sim::Devices()[i].enabled, i != c.changed)
			    << "device " << i;
	}
}

// All three are present, so an element's index in the set equals its index in the table.
std::vector<sim::Device>
Three(const std::string &a, const std::string &b, const std::string &c)
{
	return {Present(a), Present(b), Present(c)};
}

// Walk takes device numbers, which are table indexes plus one, while Change takes the set index,
// the device number and the state. In SetIndexIsNotTableIndex the first device is absent, so the
// walk is {2, 3}, and the mouse is element 1 of the set, device number 3 and table index 2.
INSTANTIATE_TEST_SUITE_P(Search, Search, testing::Values(
    SearchCase{"NoMatch", Three(kRoot, kNic, kMouse), {},
	"USB\\VID_FFFF&PID_0001\\1", false, kNoElement, "",
	Walk({1, 2, 3}) + Calls{Destroy()}},
    SearchCase{"EmptyTable", {}, {}, kRoot, false, kNoElement, "",
	Walk({}) + Calls{Destroy()}},
    SearchCase{"CaseOnlyDifference", Three(kRoot, kNic, kMouse), {},
	"hid\\vid_046d&pid_c52b&mi_00\\7&2f4a1d3c&0&0000", false, kNoElement,
	"", Walk({1, 2, 3}) + Calls{Destroy()}},
    SearchCase{"PrefixOfAnId", Three(kRoot, kNic, kMouse), {},
	"ROOT\\SYSTEM", false, kNoElement, "", Walk({1, 2, 3}) + Calls{Destroy()}},
    SearchCase{"IdWithTrailingBlank", Three(kRoot, kNic, kMouse), {},
	kRoot + " ", false, kNoElement, "", Walk({1, 2, 3}) + Calls{Destroy()}},
    SearchCase{"EmptyWantedId", Three(kRoot, kNic, kMouse), {}, "", false,
	kNoElement, "", Walk({1, 2, 3}) + Calls{Destroy()}},
    SearchCase{"FirstElement", Three(kRoot, kNic, kMouse), {}, kRoot, true, 0,
	"", Walk({1, 2, 3}) + Change(0, 1, DICS_DISABLE) + Calls{Destroy()}},
    SearchCase{"LastElement", Three(kRoot, kNic, kMouse), {}, kMouse, true, 2,
	"", Walk({1, 2, 3}) + Change(2, 3, DICS_DISABLE) + Calls{Destroy()}},
    SearchCase{"LastOfTwoMatchesWins", Three(kNic, kRoot, kNic), {}, kNic,
	true, 2, "",
	Walk({1, 2, 3}) + Change(2, 3, DICS_DISABLE) + Calls{Destroy()}},
    SearchCase{"AbsentDeviceIsNotInTheSet",
	{Present(kRoot), Absent(kNic), Present(kMouse)}, {}, kNic, false,
	kNoElement, "", Walk({1, 3}) + Calls{Destroy()}},
    SearchCase{"SetIndexIsNotTableIndex",
	{Absent(kRoot), Present(kNic), Present(kMouse)}, {}, kMouse, true, 2,
	"", Walk({2, 3}) + Change(1, 3, DICS_DISABLE) + Calls{Destroy()}},
    SearchCase{"OddBytesMatchExactly", Three(kRoot, kOdd, kMouse), {}, kOdd,
	true, 1, "",
	Walk({1, 2, 3}) + Change(1, 2, DICS_DISABLE) + Calls{Destroy()}},
    SearchCase{"LongestIdThatFitsTheBuffer", Three(kRoot, kLong1023, kMouse),
	{}, kLong1023, true, 1, "",
	Walk({1, 2, 3}) + Change(1, 2, DICS_DISABLE) + Calls{Destroy()}},
    /* The read reports the buffer too small and leaves it unterminated. */
    SearchCase{"IdTooLongForTheBufferNeverMatches",
	Three(kRoot, kLong1024, kMouse), {}, kLong1024, false, kNoElement, "",
	Calls{OpenSet(), Enum(0, 1), GetId(1), Enum(1, 2), GetId(2, 0x1a),
	    Enum(2, 3), GetId(3), Enum(3, 0, 259), ReadLastError(259), Destroy()}},
    /* The second copy's read fails: the first copy is the last match. */
    SearchCase{"FailedIdReadAfterATrueMatch", Three(kNic, kRoot, kNic),
	{{"CM_Get_Device_IDA", 3, 0x5}}, kNic, true, 0, "",
	Calls{OpenSet(), Enum(0, 1), GetId(1), Enum(1, 2), GetId(2),
	    Enum(2, 3), GetId(3, 0x5), Enum(3, 0, 259), ReadLastError(259)} +
	Change(0, 1, DICS_DISABLE) + Calls{Destroy()}},
    /* The failed read leaves the element's own ID in the buffer. */
    SearchCase{"FailedIdReadOfTheOnlyMatch", Three(kRoot, kNic, kMouse),
	{{"CM_Get_Device_IDA", 2, 0x5}}, kNic, false, kNoElement, "",
	Calls{OpenSet(), Enum(0, 1), GetId(1), Enum(1, 2), GetId(2, 0x5),
	    Enum(2, 3), GetId(3), Enum(3, 0, 259), ReadLastError(259), Destroy()}},
    SearchCase{"SetNotObtained", Three(kRoot, kNic, kMouse),
	{{"SetupDiGetClassDevsA", 1, 8}}, kNic, false, kNoElement, "",
	Calls{OpenSet(8)}},
    /* A broken walk may have missed a later match: nothing is changed. */
    SearchCase{"WalkBrokenAfterTheMatch", Three(kNic, kRoot, kMouse),
	{{"SetupDiEnumDeviceInfo", 2, 5}}, kNic, false, kNoElement, "",
	Calls{OpenSet(), Enum(0, 1), GetId(1), Enum(1, 0, 5), ReadLastError(5),
	    Destroy()}},
    SearchCase{"WalkEndingWithSuccessCodeCountsAsClean",
	Three(kNic, kRoot, kMouse), {{"SetupDiEnumDeviceInfo", 2, 0}}, kNic,
	true, 0, "", Calls{OpenSet(), Enum(0, 1), GetId(1), Enum(1, 0, 0),
	    ReadLastError(0)} + Change(0, 1, DICS_DISABLE) + Calls{Destroy()}},
    SearchCase{"StepFailureLeavingEndOfSetCode", Three(kRoot, kNic, kMouse),
	{{"SetupDiSetClassInstallParamsA", 1, 259}}, kNic, false, kNoElement,
	"SetClassInstallParams (1)\n",
	Walk({1, 2, 3}) + Calls{Enum(1, 2),
	    SetParams(2, DICS_DISABLE, DICS_FLAG_GLOBAL, 259), Destroy()}},
    SearchCase{"InstallerFailureLeavingSuccessCode", Three(kRoot, kNic, kMouse),
	{{"SetupDiCallClassInstaller", 1, 0}}, kNic, false, kNoElement,
	"SetClassInstallParams (3)\n",
	Walk({1, 2, 3}) + Calls{Enum(1, 2),
	    SetParams(2, DICS_DISABLE, DICS_FLAG_GLOBAL),
	    SetParams(2, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC),
	    CallInstaller(2, 0), Destroy()}},
    /* The change was made; the code the silent read leaves is no verdict. */
    SearchCase{"SilentReadFailureAfterTheChange", Three(kRoot, kNic, kMouse),
	{{"SetupDiGetDeviceInstallParamsA", 1, 6}}, kNic, true, 1, "",
	Walk({1, 2, 3}) + Calls{Enum(1, 2),
	    SetParams(2, DICS_DISABLE, DICS_FLAG_GLOBAL),
	    SetParams(2, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC),
	    CallInstaller(2), GetInstallParams(2, 0, 6), Destroy()}},
    SearchCase{"ReleaseFails", Three(kRoot, kNic, kMouse),
	{{"SetupDiDestroyDeviceInfoList", 1, 6}}, kNic, false, 1, "",
	Walk({1, 2, 3}) + Change(1, 2, DICS_DISABLE) + Calls{Destroy(6)}},
    /* The element read again by its index fails. */
    SearchCase{"ElementNotReadAgain", Three(kRoot, kNic, kMouse),
	{{"SetupDiEnumDeviceInfo", 5, 1784}}, kNic, false, kNoElement,
	"Error: EnumDeviceInfo\n",
	Walk({1, 2, 3}) + Calls{Enum(1, 0, 1784), Destroy()}}),
    [](const testing::TestParamInfo<SearchCase> &i) { return i.param.name; });

/* The same request enables with the same two scopes, only the state differs. */
TEST(SearchEnable, EnablesWithTheSameSequence)
{
	sim::Table t;
	// The wanted device starts disabled, so finding it enabled afterwards proves that the request
	// changed it.
	t.devices = {Present(kRoot), Present(kNic, false)};
	sim::Reset(t);
	bool answer = false;
	Output o = Capture([&] { answer = SetDeviceStateById(kNic.c_str(), true); });
	EXPECT_TRUE(answer);
	EXPECT_EQ(o.err, "");
	EXPECT_TRUE(sim::Devices()[1].enabled);
	EXPECT_EQ(sim::Calls(),
	    Walk({1, 2}) + Change(1, 2, DICS_ENABLE) + Calls{Destroy()});
}

}
