/*
 * The built program as a script sees it, for each build there is: the
 * Linux program over the simulated layer, and the Windows programs,
 * the very files that ship, under Wine over the simulated layer built as
 * SETUPAPI.dll. Every case checks the exit status, the bytes on standard
 * error, an empty standard output, the device file after the run and the
 * calls the program made, in both last-error modes.
 *
 * The recorder of the same build runs its own cases the same way, and
 * what it records loads into the program.
 *
 * The environment names the programs:
 *   VEXLIN_PROGRAM       the program (by default the Linux build's)
 *   VEXLIN_RECORDER      the recorder (by default the Linux build's)
 *   VEXLIN_PROGRAM_KIND  native, win32, win64 or winarm64
 *   VEXLIN_RUN_UNDER     what to run them under: wine, or a checker
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "call_text.h"
#include "expected_text.h"

extern char **environ;

namespace {

struct Target {
	std::string program, recorder;
	std::vector<std::string> under;
	bool windows = false;	/* CR LF line ends, paths by drive letter */
	bool x86 = false;
};

std::string
variable(const char *name, const std::string &otherwise = "")
{
	const char *v = getenv(name);
	return v != nullptr && *v != '\0' ? v : otherwise;
}

const Target &
target()
{
	static const Target t = [] {
		Target t;
#ifdef VEXLIN_DEFAULT_PROGRAM
		t.program = variable("VEXLIN_PROGRAM", VEXLIN_DEFAULT_PROGRAM);
		t.recorder = variable("VEXLIN_RECORDER", VEXLIN_DEFAULT_RECORDER);
#else
		t.program = variable("VEXLIN_PROGRAM");
		t.recorder = variable("VEXLIN_RECORDER");
#endif
		std::istringstream words(variable("VEXLIN_RUN_UNDER"));
		for (std::string w; words >> w;)
			t.under.push_back(w);
		std::string kind = variable("VEXLIN_PROGRAM_KIND", "native");
		t.windows = kind == "win32" || kind == "win64" || kind == "winarm64";
		t.x86 = kind == "win32";
		/* The cbSize values the calls show are those of its layout. */
		if (t.x86)
			UseRecordSizes(28, 296);
		if (t.program.empty() || t.recorder.empty() ||
		    (!t.windows && kind != "native")) {
			fprintf(stderr, "process tests: set VEXLIN_PROGRAM, "
			    "VEXLIN_RECORDER, and VEXLIN_PROGRAM_KIND to native, "
			    "win32, win64 or winarm64\n");
			exit(2);
		}
		return t;
	}();
	return t;
}

/* How the program names a file of this host: Wine's Z: is the root. */
std::string
ProgramPath(const std::string &path)
{
	if (!target().windows)
		return path;
	std::string p = "Z:" + path;
	for (char &c : p)
		if (c == '/')
			c = '\\';
	return p;
}

std::string
Lines(const std::vector<std::string> &lines)
{
	std::string text;
	for (const std::string &l : lines)
		text += l + (target().windows ? "\r\n" : "\n");
	return text;
}

std::string
Slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void
Spit(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

std::string
Replace(std::string text, const std::string &from, const std::string &to)
{
	for (size_t at = 0; (at = text.find(from, at)) != std::string::npos;
	    at += to.size())
		text.replace(at, from.size(), to);
	return text;
}

Calls
Replace(Calls calls, const std::string &from, const std::string &to)
{
	for (std::string &c : calls)
		if (c == from)
			c = to;
	return calls;
}

struct Result {
	int status = -1;
	std::string out, err;
};

/* Where the program's standard output goes, or which stream it lacks. */
enum class Streams {
	kFiles,		/* output and errors each to a file of the test */
	kFullOutput,	/* output to Linux's always-full device */
	kBrokenPipe,	/* output to a pipe whose reader has gone */
	kNoOutput,	/* started with standard output closed */
	kNoErrors,	/* started with standard error closed */
};

class Program : public testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/vexlin-process-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		devices = dir + "/devices.txt";
		trace = dir + "/trace.txt";
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	/* Starts the program; devicesFile empty runs on the built-in table. */
	pid_t Start(const std::vector<std::string> &args, const std::string &tag,
	    const std::string &devicesFile, bool traced = false,
	    const std::string &program = target().program,
	    Streams streams = Streams::kFiles)
	{
		std::vector<std::string> argv = target().under;
		argv.push_back(program);
		argv.insert(argv.end(), args.begin(), args.end());
		std::vector<char *> cargv;
		for (std::string &a : argv)
			cargv.push_back(&a[0]);
		cargv.push_back(nullptr);

		std::vector<std::string> env;
		for (char **e = environ; *e; e++)
			if (std::string(*e).rfind("VEXLIN_SIM_", 0) != 0)
				env.push_back(*e);
		if (!devicesFile.empty())
			env.push_back("VEXLIN_SIM_DEVICES=" + ProgramPath(devicesFile));
		if (traced)
			env.push_back("VEXLIN_SIM_TRACE=" + ProgramPath(trace));
		std::vector<char *> cenv;
		for (std::string &e : env)
			cenv.push_back(&e[0]);
		cenv.push_back(nullptr);

		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out" + tag).c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err" + tag).c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int pipeEnds[2] = {-1, -1};
		switch (streams) {
		case Streams::kFiles:
			break;
		case Streams::kFullOutput:
			posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
			break;
		case Streams::kBrokenPipe:
			EXPECT_EQ(pipe(pipeEnds), 0);
			close(pipeEnds[0]);
			posix_spawn_file_actions_adddup2(&fa, pipeEnds[1], 1);
			posix_spawn_file_actions_addclose(&fa, pipeEnds[1]);
			break;
		case Streams::kNoOutput:
			posix_spawn_file_actions_addclose(&fa, 1);
			break;
		case Streams::kNoErrors:
			posix_spawn_file_actions_addclose(&fa, 2);
			break;
		}
		pid_t pid = -1;
		EXPECT_EQ(posix_spawnp(&pid, cargv[0], &fa, nullptr,
		    cargv.data(), cenv.data()), 0);
		posix_spawn_file_actions_destroy(&fa);
		if (pipeEnds[1] >= 0)
			close(pipeEnds[1]);
		return pid;
	}

	Result Finish(pid_t pid, const std::string &tag)
	{
		Result r;
		int ws = 0;
		EXPECT_EQ(waitpid(pid, &ws, 0), pid);
		EXPECT_TRUE(WIFEXITED(ws));
		r.status = WEXITSTATUS(ws);
		r.out = Slurp(dir + "/out" + tag);
		r.err = Slurp(dir + "/err" + tag);
		return r;
	}

	/*
	 * Whether Wine gave up on the program before it was loaded, having
	 * said nothing else: it met the server as it ended ("wine client
	 * error:0:", no thread yet), or its start failed inside Wine.
	 */
	static bool NeverStartedUnderWine(const Result &r)
	{
		if (r.status == 0)
			return false;
		if (r.err.rfind("wine client error:0: ", 0) == 0)
			return r.err.find('\n') == r.err.size() - 1;
		std::string err;
		for (char c : r.err)
			if (c != '\r')
				err += c;
		while (!err.empty() && err.back() == '\n')
			err.pop_back();
		return err == "Application could not be started, or no "
		    "application associated with the specified file.\n"
		    "ShellExecuteEx failed: Internal error.";
	}

	/*
	 * Starts the program and waits for it; one Wine never started is
	 * started once more, having done nothing.
	 */
	Result Launch(const std::vector<std::string> &args,
	    const std::string &devicesFile, bool traced,
	    const std::string &program, Streams streams)
	{
		for (int tries = 1;; tries++) {
			Result r = Finish(Start(args, "", devicesFile, traced,
			    program, streams), "");
			if (tries == 2 || !NeverStartedUnderWine(r))
				return r;
		}
	}

	Result Run(const std::vector<std::string> &args, bool withFile = true)
	{
		return Launch(args, withFile ? devices : "", true,
		    target().program, Streams::kFiles);
	}

	Result Record(const std::vector<std::string> &args,
	    Streams streams = Streams::kFiles)
	{
		return Launch(args, devices, true, target().recorder, streams);
	}

	/*
	 * Runs check once in each last-error mode, with the device file
	 * holding machine and the mode; check gets the file as it was.
	 */
	template <class Check>
	void InBothModes(const std::string &machine, const Check &check)
	{
		for (const char *mode : {"cleared", "kept"}) {
			SCOPED_TRACE(std::string("lasterror ") + mode);
			std::string before = machine + "lasterror " + mode + "\n";
			Spit(devices, before);
			unlink(trace.c_str());
			check(before);
		}
	}

	/* The calls the layer traced; none when the program made none. */
	Calls Traced()
	{
		Calls calls;
		std::istringstream in(Slurp(trace));
		for (std::string line; std::getline(in, line);)
			calls.push_back(line);
		return calls;
	}

	std::string dir, devices, trace;
};

const std::string kRoot = "ROOT\\SYSTEM\\0000";
const std::string kNic =
    "PCI\\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10\\3&11583659&0&FE";
const std::string kReceiver = "USB\\VID_046D&PID_C52B\\6&1F6C82D0&0&3";
const std::string kMouse = "HID\\VID_046D&PID_C52B&MI_00\\7&2F4A1D3C&0&0000";
const std::string kStick = "USB\\VID_0781&PID_5583\\4C530001";
const std::string kNotFound = "Device not found";

std::string
Device(const std::string &how, const std::string &id)
{
	return "device " + how + " " + id + "\n";
}

/* Line n (from 1) of each machine is a comment; its devices follow. */
const std::string kMachine = "# a small machine\n" +
    Device("present enabled none", kRoot) +		/* line 2, node 1 */
    Device("present enabled none", kNic) +		/* line 3, node 2 */
    Device("present enabled restart", kReceiver) +	/* line 4, node 3 */
    Device("present enabled reboot", kMouse) +		/* line 5, node 4 */
    Device("absent enabled none", kStick);		/* line 6 */
const std::vector<unsigned> kNodes = {1, 2, 3, 4};

const std::string kTwins = "# two present devices share an ID\n" +
    Device("present enabled none", kRoot) +
    Device("present enabled none", kNic) +
    Device("present enabled none", kNic) +
    Device("present enabled none", kMouse);

const std::string k1023 = "ROOT\\" + std::string(1018, 'L');
const std::string k1024 = k1023 + "X";
const std::string kLong = "# the longest ID the tool reads, and one more\n" +
    Device("present enabled none", kRoot) +
    Device("present enabled none", k1023) +
    Device("present enabled none", k1024);

/* What the Windows command line quotes or escapes, and cmd would expand. */
const std::vector<std::pair<std::string, std::string>> kOddIds = {
	{"Blanks", "SWD\\VEXLIN\\with blanks  inside"},
	{"Ampersands", "SWD\\VEXLIN\\AND&AND&&"},
	{"Percents", "SWD\\VEXLIN\\100%PATH%%"},
	{"Carets", "SWD\\VEXLIN\\caret^^^"},
	{"DoubleQuotes", "SWD\\VEXLIN\\say \"hi\" \"\""},
	{"TrailingBackslash", "SWD\\VEXLIN\\ends in a backslash\\"},
	{"BackslashesBeforeAQuote", "SWD\\VEXLIN\\two\\\\\"then a quote"},
};

std::string
OddMachine()
{
	std::string m = "# IDs that are hard to pass on\n" +
	    Device("present enabled none", kRoot);
	for (const auto &id : kOddIds)
		m += Device("present enabled none", id.second);
	return m;
}

/* The machine with the state of line n turned over. */
std::string
Flip(const std::string &machine, int n)
{
	size_t start = 0;
	for (int i = 1; i < n; i++)
		start = machine.find('\n', start) + 1;
	size_t end = machine.find('\n', start);
	std::string line = machine.substr(start, end - start);
	line = line.find(" enabled ") != std::string::npos ?
	    Replace(line, " enabled ", " disabled ") :
	    Replace(line, " disabled ", " enabled ");
	return machine.substr(0, start) + line + machine.substr(end);
}

struct Case {
	std::string name;
	std::vector<std::string> args;
	std::string machine;		/* devices, and any faults */
	int status;
	std::vector<std::string> err;	/* @DEVICES@ stands for the file's name */
	int changedLine;		/* whose state turns over, or 0 */
	Calls calls;
};

void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

std::string
Fault(const std::string &function, unsigned call, unsigned code)
{
	return "fault " + function + " " + std::to_string(call) + " " +
	    std::to_string(code) + "\n";
}

std::vector<Case>
Cases()
{
	target();
	const unsigned kD = 2, kA = 1;	/* DICS_DISABLE, DICS_ENABLE */
	const Calls walk = Walk(kNodes);
	const Calls none;
	const std::vector<std::string> usage = {
		kUsageText.substr(0, kUsageText.find('\n')),
		"Usage: vexlin a/d \"Device_Instance_ID\"",
	};

	std::vector<Case> cases = {
	    {"Disable", {"d", kNic}, kMachine, 0, {}, 3,
		walk + Change(1, 2, kD) + Calls{Destroy()}},
	    {"Enable", {"a", kNic}, Flip(kMachine, 3), 0, {}, 3,
		walk + Change(1, 2, kA) + Calls{Destroy()}},
	    {"OnlyTheFirstLetterCounts", {"disable", kNic}, kMachine, 0, {}, 3,
		walk + Change(1, 2, kD) + Calls{Destroy()}},
	    {"Restart", {"d", kReceiver}, kMachine, 0, {"SetClassInstallParams"},
		4, walk + Change(2, 3, kD, 0x80) + Calls{Destroy()}},
	    {"Reboot", {"d", kMouse}, kMachine, 0, {"SetClassInstallParams"}, 5,
		walk + Change(3, 4, kD, 0x100) + Calls{Destroy()}},
	    {"ListNotObtained", {"d", kNic},
		kMachine + Fault("SetupDiGetClassDevsA", 1, 8), 1, {kNotFound},
		0, {OpenSet(8)}},
	    {"IdReadFailsBeforeTheMatch", {"d", kNic},
		kMachine + Fault("CM_Get_Device_IDA", 1, 5), 0, {}, 3,
		Walk(kNodes, 259, 1, 5) + Change(1, 2, kD) + Calls{Destroy()}},
	    {"IdReadFailsAfterTheMatch", {"d", kNic},
		kMachine + Fault("CM_Get_Device_IDA", 3, 5), 0, {}, 3,
		Walk(kNodes, 259, 3, 5) + Change(1, 2, kD) + Calls{Destroy()}},
	    /* The failed read leaves the device's own ID in the buffer. */
	    {"FailedIdReadOfTheOnlyMatchIsNoMatch", {"d", kNic},
		kMachine + Fault("CM_Get_Device_IDA", 2, 5), 1, {kNotFound}, 0,
		Walk(kNodes, 259, 2, 5) + Calls{Destroy()}},
	    {"FailedIdReadRightAfterATrueMatch", {"d", kNic},
		kTwins + Fault("CM_Get_Device_IDA", 3, 5), 0, {}, 3,
		Walk(kNodes, 259, 3, 5) + Change(1, 2, kD) + Calls{Destroy()}},
	    {"LaterOfTwoEqualIdsIsChanged", {"d", kNic}, kTwins, 0, {}, 4,
		walk + Change(2, 3, kD) + Calls{Destroy()}},
	    {"AbsentDevice", {"d", kStick}, kMachine, 1, {kNotFound}, 0,
		walk + Calls{Destroy()}},
	    {"CaseOnlyDifference", {"d",
		"pci\\ven_8086&dev_15bb&subsys_00008086&rev_10\\3&11583659&0&fe"},
		kMachine, 1, {kNotFound}, 0, walk + Calls{Destroy()}},
	    {"WalkBreaksOffBeforeTheMatch", {"d", kNic},
		kMachine + Fault("SetupDiEnumDeviceInfo", 1, 5), 1, {kNotFound}, 0,
		{OpenSet(), Enum(0, 0, 5), Destroy()}},
	    {"WalkBreaksOffAfterTheMatch", {"d", kNic},
		kMachine + Fault("SetupDiEnumDeviceInfo", 3, 5), 1, {kNotFound}, 0,
		{OpenSet(), Enum(0, 1), GetId(1), Enum(1, 2), GetId(2),
		    Enum(2, 0, 5), Destroy()}},
	    {"ReleaseFails", {"d", kNic},
		kMachine + Fault("SetupDiDestroyDeviceInfoList", 1, 6), 1,
		{kNotFound}, 3, walk + Change(1, 2, kD) + Calls{Destroy(6)}},
	    /* What a 32-bit program meets on 64-bit Windows. */
	    {"RefusedInWow64", {"d", kNic},
		kMachine + Fault("SetupDiCallClassInstaller", 1, 0xE0000235), 1,
		{"SetClassInstallParams (3)", kNotFound}, 0,
		walk + Calls{Enum(1, 2), SetParams(2, kD, 1), SetParams(2, kD, 2),
		    CallInstaller(2, 0xE0000235), Destroy()}},
	    {"IdOf1023Characters", {"d", k1023}, kLong, 0, {}, 3,
		Walk({1, 2, 3}, 259, 3, 0x1a) + Change(1, 2, kD) + Calls{Destroy()}},
	    {"LongerIdNeverMatches", {"d", k1024}, kLong, 1, {kNotFound}, 0,
		Walk({1, 2, 3}, 259, 3, 0x1a) + Calls{Destroy()}},
	    /* The layer's class installer as some devices have it. */
	    {"DeviceCannotBeDisabled", {"d", kNic},
		Replace(kMachine, kNic + "\n", kNic + "\n  cannotdisable\n"), 1,
		{"SetClassInstallParams (3)", kNotFound}, 0,
		walk + Calls{Enum(1, 2), SetParams(2, kD, 1), SetParams(2, kD, 2),
		    CallInstaller(2, 0xE0000231), Destroy()}},
	    {"CannotDisableStillEnables", {"a", kNic},
		Replace(Flip(kMachine, 3), kNic + "\n", kNic + "\n  cannotdisable\n"),
		0, {}, 3, walk + Change(1, 2, kA) + Calls{Destroy()}},
	    {"InstallerIgnoresTheChange", {"d", kReceiver},
		Replace(kMachine, kReceiver + "\n", kReceiver + "\n  installer ignores\n"),
		0, {}, 0, walk + Change(2, 3, kD) + Calls{Destroy()}},
	    {"MalformedDeviceFile", {"d", kNic},
		kMachine + "device present maybe none ROOT\\X\\0\n", 2,
		{"vexlin: simulated device file @DEVICES@, line 7: "
		    "expected enabled or disabled, found 'maybe'"}, 0, none},
	};

	/*
	 * Each step of the change fails with its own code, and with the
	 * codes that count as clean: a failed step is a failure whatever
	 * code it leaves. Only the silent last read leaves the change made.
	 */
	struct Step {
		const char *name;
		std::string function;
		unsigned call, code;
		std::string message;
	};
	auto stepCalls = [&](int failing, unsigned code) {
		Calls c = walk;
		Calls change = Change(1, 2, kD);
		for (int i = 0; i < failing; i++)
			c.push_back(change[i]);
		Calls failed = {Enum(1, 0, code), SetParams(2, kD, 1, code),
		    SetParams(2, kD, 2, code), CallInstaller(2, code),
		    GetInstallParams(2, 0, code)};
		c.push_back(failed[failing]);
		c.push_back(Destroy());
		return c;
	};
	const Step steps[] = {
		{"ElementNotReadAgain", "SetupDiEnumDeviceInfo", 6, 0xE000020B,
		    "Error: EnumDeviceInfo"},
		{"GlobalParametersRefused", "SetupDiSetClassInstallParamsA", 1, 5,
		    "SetClassInstallParams (1)"},
		{"ConfigParametersRefused", "SetupDiSetClassInstallParamsA", 2, 5,
		    "SetClassInstallParams (2)"},
		{"ClassInstallerFails", "SetupDiCallClassInstaller", 1, 5,
		    "SetClassInstallParams (3)"},
		{"InstallParamsNotRead", "SetupDiGetDeviceInstallParamsA", 1, 6,
		    ""},
	};
	for (int i = 0; i < 5; i++) {
		const Step &s = steps[i];
		for (unsigned code : {s.code, 0u, 259u}) {
			bool silent = s.message.empty();
			cases.push_back({std::string(s.name) + "_Leaving" +
			    (code == s.code ? "ItsCode" : std::to_string(code)),
			    {"d", kNic}, kMachine + Fault(s.function, s.call, code),
			    silent ? 0 : 1,
			    silent ? std::vector<std::string>{} :
			    std::vector<std::string>{s.message, kNotFound},
			    silent ? 3 : 0, stepCalls(i, code)});
		}
	}

	const std::vector<std::pair<std::string, std::vector<std::string>>> calls = {
		{"NoArguments", {}},
		{"OneArgument", {"a"}},
		{"ThreeArguments", {"d", kNic, "extra"}},
		{"CapitalA", {"A", kNic}},
		{"CapitalD", {"D", kNic}},
		{"EmptyAction", {"", kNic}},
	};
	for (const auto &c : calls)
		cases.push_back({"Usage_" + c.first, c.second, kMachine, 0, usage, 0,
		    none});

	std::vector<unsigned> oddNodes;
	for (unsigned n = 1; n <= kOddIds.size() + 1; n++)
		oddNodes.push_back(n);
	for (unsigned i = 0; i < kOddIds.size(); i++)
		cases.push_back({"IdWith" + kOddIds[i].first, {"d", kOddIds[i].second},
		    OddMachine(), 0, {}, (int)i + 3,
		    Walk(oddNodes) + Change(i + 1, i + 2, kD) + Calls{Destroy()}});
	return cases;
}

class Table : public Program, public testing::WithParamInterface<Case> {};

TEST_P(Table, StatusStreamsFileAndCalls)
{
	const Case &c = GetParam();
	/*
	 * On Windows the reads of the last-error code go to the kernel, out
	 * of the layer's sight, so no trace shows them.
	 */
	Calls expected;
	for (const std::string &call : c.calls)
		if (call.rfind("GetLastError", 0) != 0)
			expected.push_back(call);
	InBothModes(c.machine, [&](const std::string &before) {
		Result r = Run(c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, Replace(Lines(c.err), "@DEVICES@",
		    ProgramPath(devices)));
		EXPECT_EQ(Slurp(devices),
		    c.changedLine ? Flip(before, c.changedLine) : before);
		EXPECT_EQ(Traced(), expected);
	});
}

INSTANTIATE_TEST_SUITE_P(Process, Table, testing::ValuesIn(Cases()),
    [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

/*
 * The recorder over the same layer: what a real machine would show it,
 * made to order, and the device file it writes.
 */
struct RecorderCase {
	std::string name;
	std::vector<std::string> args;
	std::string machine;
	int status;
	std::vector<std::string> out, err;
	Calls calls;
	Streams streams = Streams::kFiles;
};

void
PrintTo(const RecorderCase &c, std::ostream *os)
{
	*os << c.name;
}

const std::string kBlankEnds = " SWD\\VEXLIN\\blank at both ends ";
const std::string kRecorded = "# a machine to record\n" +
    Device("present enabled restart", kRoot) +		/* node 1 */
    Device("present disabled none", kNic) +		/* node 2 */
    Device("absent enabled none", kStick) +		/* node 3 */
    "hexdevice present enabled none "			/* node 4 */
    "20535744"  "5c5645584c494e5c"  "626c616e6b20617420626f746820656e647320\n";
const std::string kBlankEndsHex =
    "20535744" "5c5645584c494e5c" "626c616e6b20617420626f746820656e647320";
/* Needs the hex form for its last byte alone. */
const std::string kBlankEnd = "SWD\\VEXLIN\\trailing blank ";
const std::string kBlankEndHex =
    "535744" "5c5645584c494e5c" "747261696c696e6720626c616e6b20";

std::vector<RecorderCase>
RecorderCases()
{
	target();
	const std::string head = "# vexlin-record " VEXLIN_VERSION ": ";
	const std::string nic = "device present disabled none " + kNic;
	const std::string root = "device present enabled none " + kRoot;
	const std::string blank = "hexdevice present enabled none " + kBlankEndsHex;
	/*
	 * Element i holds node nodes[i], and reads[i] are its ID and status
	 * reads; the walk ends with the code end.
	 */
	auto calls = [](const std::vector<unsigned> &nodes,
	    const std::vector<Calls> &reads, unsigned end) {
		Calls c{OpenSet()};
		for (unsigned i = 0; i < nodes.size(); i++) {
			c.push_back(Enum(i, nodes[i]));
			c = c + reads[i];
		}
		c.push_back(Enum((unsigned)nodes.size(), 0, end));
		c.push_back(Destroy());
		return c;
	};
	/* A device with no property of its own: each read finds none. */
	auto read = [](unsigned node, bool disabled) {
		Calls c = {GetId(node), GetStatus(node, disabled)};
		for (unsigned property : {7, 1, 2, 0, 12})
			c.push_back(GetPropertyFails(node, property, 512, 13));
		return c;
	};
	const Calls readRoot = read(1, false);
	const Calls readNic = read(2, true);
	const Calls readBlank = read(4, false);
	const Calls recordedAll = calls({1, 2, 4}, {readRoot, readNic, readBlank}, 259);
	const std::string notWritten = "vexlin-record: the record could not be written";
	const std::string brokeOff = "vexlin-record: the list of present devices broke off after ";
	std::vector<RecorderCase> cases = {
	    {"RecordsIdsAndStates", {}, kRecorded, 0,
		{head + "3 present devices", root, nic, blank}, {},
		calls({1, 2, 4}, {readRoot, readNic, readBlank}, 259)},
	    {"IdNotRead", {}, kRecorded + Fault("CM_Get_Device_IDA", 2, 5), 0,
		{head + "2 present devices, and 1 more that could not be read",
		    root, "# device 1: its instance ID could not be read (CONFIGRET 0x5)",
		    blank}, {},
		calls({1, 2, 4}, {readRoot, {GetId(2, 5)}, readBlank}, 259)},
	    {"StateNotRead", {}, kRecorded + Fault("CM_Get_DevNode_Status", 3, 0xD),
		0, {head + "2 present devices, and 1 more that could not be read",
		    root, nic, "# device 2: its state could not be read "
		    "(CONFIGRET 0xD): " + kBlankEndsHex}, {},
		calls({1, 2, 4}, {readRoot, readNic, {GetId(4), GetStatus(4, false, 0xD)}},
		    259)},
	    {"WalkBreaksOff", {}, kRecorded + Fault("SetupDiEnumDeviceInfo", 3, 5), 1,
		{head + "2 present devices", root, nic},
		{"vexlin-record: the list of present devices broke off after 2 "
		    "devices (error 5)"},
		calls({1, 2}, {readRoot, readNic}, 5)},
	    {"ListNotObtained", {}, kRecorded + Fault("SetupDiGetClassDevsA", 1, 8),
		1, {}, {"vexlin-record: the present devices could not be listed "
		    "(error 8)"}, {OpenSet(8)}},
	    /* No present device: none recorded, and the walk's end decides. */
	    {"EmptyMachine", {}, "", 0, {head + "0 present devices"}, {},
		calls({}, {}, 259)},
	    {"OnlyAbsentDevices", {}, Device("absent enabled none", kStick) +
		Device("absent disabled none", kNic), 0,
		{head + "0 present devices"}, {}, calls({}, {}, 259)},
	    {"WalkFailsAtOnce", {}, kRecorded + Fault("SetupDiEnumDeviceInfo", 1, 5),
		1, {head + "0 present devices"}, {brokeOff + "0 devices (error 5)"},
		calls({}, {}, 5)},
	    /* 1024 characters do not fit the ID buffer with their NUL. */
	    {"IdLongerThanTheBuffer", {}, kLong, 0,
		{head + "2 present devices, and 1 more that could not be read",
		    root, "device present enabled none " + k1023,
		    "# device 2: its instance ID could not be read (CONFIGRET 0x1A)"},
		{}, calls({1, 2, 3}, {readRoot, read(2, false), {GetId(3, 0x1A)}}, 259)},
	    /* Only the end of the list says it is whole; code 0 does not. */
	    {"WalkFailsWithCodeZero", {}, kRecorded + Fault("SetupDiEnumDeviceInfo", 3, 0),
		1, {head + "2 present devices", root, nic},
		{brokeOff + "2 devices (error 0)"}, calls({1, 2}, {readRoot, readNic}, 0)},
	    /* The figure counts the list's elements walked, read or not. */
	    {"BreaksOffAfterAnUnreadId", {},
		kRecorded + Fault("CM_Get_Device_IDA", 1, 5) +
		    Fault("SetupDiEnumDeviceInfo", 3, 5),
		1, {head + "1 present devices, and 1 more that could not be read",
		    "# device 0: its instance ID could not be read (CONFIGRET 0x5)", nic},
		{brokeOff + "2 devices (error 5)"},
		calls({1, 2}, {{GetId(1, 5)}, readNic}, 5)},
	    {"TrailingBlankIsHex", {}, Device("present enabled none", kRoot) +
		"hexdevice present enabled none " + kBlankEndHex + "\n", 0,
		{head + "2 present devices", root,
		    "hexdevice present enabled none " + kBlankEndHex}, {},
		calls({1, 2}, {readRoot, read(2, false)}, 259)},
	    /* A failed property read is said so, and the record goes on. */
	    {"PropertyNotRead", {},
		kRecorded + Fault("SetupDiGetDeviceRegistryPropertyW", 2, 5), 0,
		{head + "3 present devices", root,
		    "# device 0: its hardware IDs could not be read (error 5)", nic, blank},
		{}, calls({1, 2, 4}, {Replace(readRoot, GetPropertyFails(1, 1, 512, 13),
		    GetPropertyFails(1, 1, 512, 5)), readNic, readBlank}, 259)},
	    /* Too small a buffer that names no larger size is no loop. */
	    {"BufferTooSmallWithoutASize", {},
		kRecorded + Fault("SetupDiGetDeviceRegistryPropertyW", 1, 122), 0,
		{head + "3 present devices", root,
		    "# device 0: its class could not be read (error 122)", nic, blank},
		{}, calls({1, 2, 4}, {Replace(readRoot, GetPropertyFails(1, 7, 512, 13),
		    GetPropertyFails(1, 7, 512, 122)), readNic, readBlank}, 259)},
	    /* A name longer than the buffer: it grows, and stays grown. */
	    {"LongNameGrowsTheBuffer", {},
		Device("present enabled none", kRoot) + "  description " +
		    std::string(600, 'd') + "\n" + Device("present disabled none", kNic),
		0, {head + "2 present devices", root, "  description " +
		    std::string(600, 'd'), nic}, {},
		calls({1, 2}, {{GetId(1), GetStatus(1, false),
		    GetPropertyFails(1, 7, 512, 13), GetPropertyFails(1, 1, 512, 13),
		    GetPropertyFails(1, 2, 512, 13), GetPropertyFails(1, 0, 512, 122, 1202),
		    GetProperty(1, 0, 1202, 1, 1202), GetPropertyFails(1, 12, 1202, 13)},
		    {GetId(2), GetStatus(2, true), GetPropertyFails(2, 7, 1202, 13),
		    GetPropertyFails(2, 1, 1202, 13), GetPropertyFails(2, 2, 1202, 13),
		    GetPropertyFails(2, 0, 1202, 13), GetPropertyFails(2, 12, 1202, 13)}},
		    259)},
	    /* Asked for one ID: the others' state and properties go unread. */
	    {"OneIdAsked", {kNic}, kRecorded, 0, {head + "1 present devices", nic},
		{}, calls({1, 2, 4}, {{GetId(1)}, readNic, {GetId(4)}}, 259)},
	    /* A record that cannot be written is a failure, whatever was read. */
	    {"OutputDeviceFull", {}, kRecorded, 1, {}, {notWritten}, recordedAll,
		Streams::kFullOutput},
	    {"OutputPipeClosed", {}, kRecorded, 1, {}, {notWritten}, recordedAll,
		Streams::kBrokenPipe},
	};
	const std::vector<std::pair<std::string, std::vector<std::string>>> asks = {
		{"Dash", {"-?"}}, {"Slash", {"/?"}}, {"H", {"-h"}}, {"Help", {"--help"}},
		{"TwoArguments", {kRoot, kNic}},
	};
	for (const auto &a : asks)
		cases.push_back({"Usage_" + a.first, a.second, kRecorded, 0, {},
		    {"vexlin-record " VEXLIN_VERSION " - writes this machine's present "
			"devices as a vexlin device file",
			"Usage: vexlin-record [<device instance ID>] > record.txt"}, {}});
	return cases;
}

class Recorder : public Program, public testing::WithParamInterface<RecorderCase> {};

TEST_P(Recorder, RecordsWhatItRead)
{
	const RecorderCase &c = GetParam();
	InBothModes(c.machine, [&](const std::string &before) {
		Result r = Record(c.args, c.streams);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, Lines(c.out));
		EXPECT_EQ(r.err, Lines(c.err));
		EXPECT_EQ(Slurp(devices), before) << "the recorder changed the machine";
		EXPECT_EQ(Traced(), c.calls);
	});
}

INSTANTIATE_TEST_SUITE_P(Process, Recorder, testing::ValuesIn(RecorderCases()),
    [](const testing::TestParamInfo<RecorderCase> &i) { return i.param.name; });

/*
 * What a record says of each device, and that it replays: recorded again
 * from itself, it is the same to the byte.
 */
struct PropertyCase {
	std::string name;
	std::vector<std::string> args;
	std::string machine;
	std::vector<std::string> out;
};

void
PrintTo(const PropertyCase &c, std::ostream *os)
{
	*os << c.name;
}

const std::string kCamera = "USB\\VID_046D&PID_085E&MI_00\\7&3A1C2B9&0&0000";
const std::string kEveryKind = "# a device of each kind\n" +
    Device("present enabled none", kRoot) +
    Device("present enabled none", kCamera) +
    "  class Camera\n"
    "  classguid {CA3E7AB9-B4C3-4AE6-8251-579EF933890F}\n"
    "  hardwareid USB\\VID_046D&PID_085E&REV_0016&MI_00\n"
    "\t hardwareid   USB\\VID_046D&PID_085E&MI_00  \n"
    "  compatibleid USB\\Class_0E&SubClass_03&Prot_00\n"
    "  compatibleid USB\\Class_0E\n"
    "  description USB Video Device\n"
    "  hexfriendlyname 43616dc3a97261\n"
    "  restartpending\n" +
    Device("present disabled none", kNic) +
    "  class Net\n"
    "  description Intel(R) Ethernet Connection I219-LM\n"
    "  cannotdisable\n" +
    Device("present enabled none", kReceiver) +
    "  problem 28\n" +
    Device("present enabled none", kMouse) +
    "  problem 14\n" +
    Device("absent enabled none", kStick) +
    "  class DiskDrive\n";

/* Every byte an ID may hold that a line holds as it is: no comma, no blank. */
std::string
PrintableId()
{
	std::string id;
	for (int c = 0x21; c <= 0x7e; c++)
		if (c != ',')
			id += (char)c;
	return id;
}

std::vector<PropertyCase>
PropertyCases()
{
	target();
	const std::string head = "# vexlin-record " VEXLIN_VERSION ": ";
	const std::vector<std::string> camera = {
		"device present enabled none " + kCamera,
		"  class Camera",
		"  classguid {ca3e7ab9-b4c3-4ae6-8251-579ef933890f}",
		"  hardwareid USB\\VID_046D&PID_085E&REV_0016&MI_00",
		"  hardwareid USB\\VID_046D&PID_085E&MI_00",
		"  compatibleid USB\\Class_0E&SubClass_03&Prot_00",
		"  compatibleid USB\\Class_0E",
		"  description USB Video Device",
		"  hexfriendlyname 43616dc3a97261",
		"  restartpending",
	};
	const std::vector<std::string> nic = {
		"device present disabled none " + kNic,
		"  class Net",
		"  description Intel(R) Ethernet Connection I219-LM",
		"  cannotdisable",
	};
	auto join = [](std::vector<std::vector<std::string>> parts) {
		std::vector<std::string> all;
		for (const auto &p : parts)
			all.insert(all.end(), p.begin(), p.end());
		return all;
	};
	return {
	    {"EveryKindOfDevice", {}, kEveryKind, join({{head + "5 present devices",
		"device present enabled none " + kRoot}, camera, nic,
		{"device present enabled none " + kReceiver, "  problem 28",
		"device present enabled none " + kMouse, "  problem 14",
		"  restartpending"}})},
	    /*
	     * Names in UTF-8, in hex: written in hex though plain would do,
	     * "Caméra", a CJK name, an emoji beyond the BMP, a lone surrogate
	     * (U+FFFD in the record), blanks at the ends.
	     */
	    {"NamesBeyondAscii", {}, Device("present enabled none", kRoot) +
		"  hexclass 496d616765\n"
		"  hexdescription e69184e5838fe5a4b4\n"
		"  hexfriendlyname f09f93b72043616d\n" +
		Device("present enabled none", kNic) +
		"  hexdescription 4eeda08020\n"
		"  hexfriendlyname 2043616dc3a9726120\n",
		{head + "2 present devices", "device present enabled none " + kRoot,
		    "  class Image", "  hexdescription e69184e5838fe5a4b4",
		    "  hexfriendlyname f09f93b72043616d",
		    "device present enabled none " + kNic,
		    "  hexdescription 4eefbfbd20",
		    "  hexfriendlyname 2043616dc3a9726120"}},
	    /* 0x7f and a byte beyond ASCII put an ID in hex as well. */
	    {"IdBytes", {}, Device("present enabled none", PrintableId()) +
		"hexdevice present enabled none 524f4f545c7f\n"
		"hexdevice present enabled none 555342c3a9\n",
		{head + "3 present devices",
		    "device present enabled none " + PrintableId(),
		    "hexdevice present enabled none 524f4f545c7f",
		    "hexdevice present enabled none 555342c3a9"}},
	    {"OneIdAsked", {kCamera}, kEveryKind,
		join({{head + "1 present devices"}, camera})},
	    {"OneIdHeldTwice", {kNic}, kTwins, {head + "2 present devices",
		"device present enabled none " + kNic,
		"device present enabled none " + kNic}},
	    {"IdNotPresent", {"ROOT\\NOSUCH\\0000"}, kEveryKind,
		{head + "0 present devices"}},
	    {"AbsentIdAsked", {kStick}, kEveryKind, {head + "0 present devices"}},
	    {"IdAskedInOtherLetters", {"root\\system\\0000"}, kEveryKind,
		{head + "0 present devices"}},
	};
}

class RecordedProperties : public Program,
    public testing::WithParamInterface<PropertyCase> {};

TEST_P(RecordedProperties, RecordAndReplay)
{
	const PropertyCase &c = GetParam();
	Spit(devices, c.machine);
	Result r = Record(c.args);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, Lines(c.out));
	EXPECT_EQ(Slurp(devices), c.machine) << "the recorder changed the machine";

	Spit(devices, r.out);
	Result again = Record(c.args);
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(again.out, r.out);
}

INSTANTIATE_TEST_SUITE_P(Process, RecordedProperties,
    testing::ValuesIn(PropertyCases()),
    [](const testing::TestParamInfo<PropertyCase> &i) { return i.param.name; });

/* A record loads as it is: the program finds each device in it by its ID. */
TEST_F(Program, RecordReplays)
{
	/* Each machine, and its IDs with the record's line of each. */
	const std::vector<std::pair<std::string,
	    std::vector<std::pair<std::string, int>>>> machines = {
		{kRecorded, {{kRoot, 2}, {kNic, 3}, {kBlankEnds, 4}}},
		{Device("present enabled none", kRoot) +
		    "hexdevice present enabled none " + kBlankEndHex + "\n",
		    {{kRoot, 2}, {kBlankEnd, 3}}},
		/* A change rewrites the device's line, not its properties'. */
		{kEveryKind, {{kCamera, 3}, {kNic, 13}, {kReceiver, 17}}},
	};
	for (const auto &m : machines) {
		Spit(devices, m.first);
		Result recorded = Record({});
		ASSERT_EQ(recorded.status, 0) << recorded.err;
		for (const auto &f : m.second) {
			SCOPED_TRACE(f.first);
			Spit(devices, recorded.out);
			bool enabled = f.first != kNic;
			Result r = Run({enabled ? "d" : "a", f.first});
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(Slurp(devices), Flip(recorded.out, f.second));
		}
		Spit(devices, recorded.out);
		Result r = Run({"d", kStick});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(Slurp(devices), recorded.out);
	}
}

/*
 * A program started without a standard stream: its messages go nowhere,
 * and never into the device file that took the stream's place.
 */
TEST_F(Program, ClosedStreamLeavesTheMachineAlone)
{
	struct Run {
		const char *name;
		bool recorder;
		std::vector<std::string> args;
		std::string faults;
		Streams streams;
		int status;
	} runs[] = {
		{"tool, no standard error", false, {"d", "ROOT\\NOSUCH\\0000"}, "",
		    Streams::kNoErrors, 1},
		{"tool, no standard output", false, {"d", "ROOT\\NOSUCH\\0000"}, "",
		    Streams::kNoOutput, 1},
		/*
		 * Windows gives the program no handle to write the record to,
		 * and the record is lost and said to be; on Linux the layer
		 * gives the stream the null device, which takes it.
		 */
		{"recorder, no standard output", true, {}, "", Streams::kNoOutput,
		    target().windows ? 1 : 0},
		{"recorder, no standard error", true, {},
		    Fault("SetupDiEnumDeviceInfo", 2, 5), Streams::kNoErrors, 1},
	};
	for (const Run &run : runs) {
		SCOPED_TRACE(run.name);
		InBothModes(kMachine + run.faults, [&](const std::string &before) {
			Result r = Launch(run.args, devices, false,
			    run.recorder ? target().recorder : target().program,
			    run.streams);
			EXPECT_EQ(r.status, run.status);
			EXPECT_EQ(Slurp(devices), before);
		});
	}
}

TEST_F(Program, MissingDeviceFileIsNamed)
{
	Result r = Run({"d", kNic});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	std::string head = "vexlin: simulated device file " + ProgramPath(devices) + ": ";
	EXPECT_EQ(r.err.substr(0, head.size()), head);
	EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

TEST_F(Program, BuiltInTableServesWithoutAFile)
{
	Result r = Run({"d", kNic}, false);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	r = Run({"d", kMouse}, false);
	EXPECT_EQ(r.status, 0);
	r = Run({"a", "ROOT\\NOSUCH\\0000"}, false);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, Lines({kNotFound}));
}

/* Runs at once wait for each other: every one of their changes lands. */
TEST_F(Program, ConcurrentRunsLoseNoChange)
{
	const int kRuns = 12;
	std::string table, expected;
	for (int i = 0; i < kRuns; i++) {
		std::string id = "ROOT\\SAMPLE\\" + std::to_string(1000 + i);
		table += Device("present enabled none", id);
		expected += Device("present disabled none", id);
	}
	Spit(devices, table);
	std::vector<pid_t> pids;
	for (int i = 0; i < kRuns; i++)
		pids.push_back(Start({"d", "ROOT\\SAMPLE\\" + std::to_string(1000 + i)},
		    std::to_string(i), devices));
	for (int i = 0; i < kRuns; i++) {
		Result r = Finish(pids[i], std::to_string(i));
		EXPECT_EQ(r.status, 0) << r.err;
	}
	EXPECT_EQ(Slurp(devices), expected);
	std::string leftovers = "ls '" + dir + "' | grep -q new";
	EXPECT_NE(system(leftovers.c_str()), 0) << "a temporary file was left";
}

}
