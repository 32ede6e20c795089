/*
 * The built program as a script sees it: exit status, the bytes on
 * standard error, nothing on standard output, and the simulated machine's
 * device file after the run.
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

#include "expected_text.h"

// Drives the built vexlin binary as a child process and compares what it leaves behind with exact
// expected text. A test writes a device file into a fresh temporary directory, Start spawns the
// program with that path in its environment, and Finish waits for the exit and reads back the
// captured output. Run chains the two for one process at a time; the concurrency test calls them
// separately so that many processes overlap. State passes from one run to the next only through
// the device file, which the tests compare whole, comments and fault lines included.
extern char **environ;

namespace {

struct Result {
	int status = -1;
	std::string out, err;
};

// Returns the bytes unchanged. A file that cannot be opened reads as an empty string, the same as
// an empty file.
std::string
Slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before a program is started on it.
void
Spit(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

class Program : public testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
		// a string literal.
		char tmpl[] = "/tmp/vexlin-process-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		devices = dir + "/devices.txt";
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	/*
	 * Starts the program, under the command that VEXLIN_RUN_UNDER names
	 * if it is set (a checker such as valgrind). devicesFile empty runs
	 * on the built-in table.
	 */
	pid_t Start(const std::vector<std::string> &args, const std::string &tag,
	    const std::string &devicesFile)
	{
		std::vector<std::string> argv;
		if (const char *under = getenv("VEXLIN_RUN_UNDER")) {
			// The command is split at blanks with no quoting: "valgrind -q" becomes two arguments
			// ahead of the binary's own path.
			std::istringstream words(under);
			for (std::string w; words >> w;)
				argv.push_back(w);
		}
		argv.push_back(VEXLIN_BINARY);
		argv.insert(argv.end(), args.begin(), args.end());
		// These pointers point into the strings of argv, so argv must be complete by now: a later
		// push_back could move the strings.
		std::vector<char *> cargv;
		for (std::string &a : argv)
			cargv.push_back(&a[0]);
		cargv.push_back(nullptr);

		// The caller's own VEXLIN_SIM_DEVICES is dropped, or a run meant for the built-in table
		// would pick up a file from the surrounding shell.
		std::vector<std::string> env;
		for (char **e = environ; *e; e++)
			if (std::string(*e).rfind("VEXLIN_SIM_DEVICES=", 0) != 0)
				env.push_back(*e);
		if (!devicesFile.empty())
			env.push_back("VEXLIN_SIM_DEVICES=" + devicesFile);
		std::vector<char *> cenv;
		for (std::string &e : env)
			cenv.push_back(&e[0]);
		cenv.push_back(nullptr);

		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
		// Tags keep the output of overlapping runs apart. O_TRUNC lets a later run with the same
		// tag start from empty files.
		posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out" + tag).c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err" + tag).c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC, 0600);
		pid_t pid = -1;
		// The p variant searches PATH, so a wrapper can be given by its bare name.
		EXPECT_EQ(posix_spawnp(&pid, cargv[0], &fa, nullptr,
		    cargv.data(), cenv.data()), 0);
		posix_spawn_file_actions_destroy(&fa);
		return pid;
	}

	// Takes the tag given to Start. The wait comes before the reads, since the output is complete
	// only once the process has ended.
	Result Finish(pid_t pid, const std::string &tag)
	{
		Result r;
		int ws = 0;
		EXPECT_EQ(waitpid(pid, &ws, 0), pid);
		// Death by a signal fails the test here; the exit status means something only after a
		// normal exit.
		EXPECT_TRUE(WIFEXITED(ws));
		r.status = WEXITSTATUS(ws);
		r.out = Slurp(dir + "/out" + tag);
		r.err = Slurp(dir + "/err" + tag);
		return r;
	}

	Result Run(const std::vector<std::string> &args, bool withFile = true)
	{
		return Finish(Start(args, "", withFile ? devices : ""), "");
	}

	std::string dir, devices;
};

const std::string kTable =
    "# a small machine\n"
    "device present enabled none ROOT\\SYSTEM\\0000\n"
    "device present enabled none PCI\\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10\\3&11583659&0&FE\n"
    "device present enabled restart USB\\VID_046D&PID_C52B\\6&1F6C82D0&0&3\n"
    "device absent enabled none USB\\VID_0781&PID_5583\\4C530001\n";
const std::string kNic =
    "PCI\\VEN_8086&DEV_15BB&SUBSYS_00008086&REV_10\\3&11583659&0&FE";

// Changes the first match only. If from does not occur, replace throws std::out_of_range, so a
// stale pattern fails the test instead of comparing unchanged text.
std::string
With(std::string text, const std::string &from, const std::string &to)
{
	text.replace(text.find(from), from.size(), to);
	return text;
}

TEST_F(Program, UsageGoesToStandardError)
{
	Spit(devices, kTable);
	Result r = Run({});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, kUsageText);
}

TEST_F(Program, DisablesThenEnablesAndTheFileKeepsTheState)
{
	Spit(devices, kTable);
	// The pattern runs on to PCI because the ROOT line also starts with "device present enabled
	// none" and would match first.
	std::string disabled = With(kTable,
	    "device present enabled none PCI", "device present disabled none PCI");

	Result r = Run({"d", kNic});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(Slurp(devices), disabled);

	r = Run({"a", kNic});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(Slurp(devices), kTable);
}

TEST_F(Program, RestartIsReportedAndTheChangeStands)
{
	Spit(devices, kTable);
	Result r = Run({"d", "USB\\VID_046D&PID_C52B\\6&1F6C82D0&0&3"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "SetClassInstallParams\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(Slurp(devices), With(kTable, "enabled restart", "disabled restart"));
}

TEST_F(Program, FailuresLeaveTheFileAsItWas)
{
	// extra is appended to the table. The cases are an absent device, an ID that differs only in
	// letter case, and two with injected API failures.
	struct Case {
		std::string args, extra, err;
	} cases[] = {
		{"USB\\VID_0781&PID_5583\\4C530001", "",
		    "Device not found\n"},
		{"pci\\ven_8086&dev_15bb&subsys_00008086&rev_10\\3&11583659&0&fe", "",
		    "Device not found\n"},
		{kNic, "fault SetupDiCallClassInstaller 1 5\n",
		    "SetClassInstallParams (3)\nDevice not found\n"},
		{kNic, "lasterror kept\nfault SetupDiSetClassInstallParamsA 1 259\n",
		    "SetClassInstallParams (1)\nDevice not found\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args + " " + c.extra);
		Spit(devices, kTable + c.extra);
		Result r = Run({"d", c.args});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
		// The fault lines must survive as well as the device lines.
		EXPECT_EQ(Slurp(devices), kTable + c.extra);
	}
}

TEST_F(Program, MalformedFileIsNamedAndLeftUntouched)
{
	std::string bad = kTable + "device present maybe none ROOT\\X\\0\n";
	Spit(devices, bad);
	Result r = Run({"d", kNic});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "vexlin: simulated device file " + devices +
	    ", line 6: expected enabled or disabled, found 'maybe'\n");
	EXPECT_EQ(Slurp(devices), bad);
}

TEST_F(Program, MissingFileIsNamed)
{
	// Nothing was written to devices, so the path does not exist. The program must stop with
	// status 2, not fall back to its built-in table.
	Result r = Run({"d", kNic});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "vexlin: simulated device file " + devices +
	    ": No such file or directory\n");
}

TEST_F(Program, BuiltInTableServesWithoutAFile)
{
	Result r = Run({"d", kNic}, false);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// Each run is a new process and no file carries state between them.
	r = Run({"d", "HID\\VID_046D&PID_C52B&MI_00\\7&2F4A1D3C&0&0000"}, false);
	EXPECT_EQ(r.status, 0);
	r = Run({"a", "ROOT\\NOSUCH\\0000"}, false);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Device not found\n");
}

/* Runs at once wait for each other: every one of their changes lands. */
TEST_F(Program, ConcurrentRunsLoseNoChange)
{
	const int kRuns = 12;
	std::string table, expected;
	for (int i = 0; i < kRuns; i++) {
		std::string id = "ROOT\\SAMPLE\\" + std::to_string(1000 + i);
		table += "device present enabled none " + id + "\n";
		expected += "device present disabled none " + id + "\n";
	}
	Spit(devices, table);
	std::vector<pid_t> pids;
	// All twelve start before the first wait. Each disables a different line, so a run that wrote
	// back a stale copy would leave another's line enabled.
	for (int i = 0; i < kRuns; i++)
		pids.push_back(Start({"d", "ROOT\\SAMPLE\\" + std::to_string(1000 + i)},
		    std::to_string(i), devices));
	// Waiting in start order is enough: a child that ends early keeps its status until it is
	// waited for.
	for (int i = 0; i < kRuns; i++) {
		Result r = Finish(pids[i], std::to_string(i));
		EXPECT_EQ(r.status, 0) << r.err;
	}
	EXPECT_EQ(Slurp(devices), expected);
	std::string leftovers = "ls '" + dir + "' | grep -c new > /dev/null";
	// grep succeeds when some name contains "new", so a nonzero result means that none does.
	EXPECT_NE(system(leftovers.c_str()), 0) << "a temporary file was left";
}

}
