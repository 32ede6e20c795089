/*
 * Shared helpers for the in-process tests: capturing what the tool writes,
 * building device tables, and spelling the calls the platform records.
 */
#ifndef VEXLIN_TEST_HARNESS_H
#define VEXLIN_TEST_HARNESS_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_control.h"
#include "expected_text.h"
#include "sim_control.h"

/* The tool's entry, compiled for the tests under this name. */
int vexlin_main(int argc, char *argv[]);

struct Output {
	std::string out;
	std::string err;
};

/* Runs fn with standard output and standard error captured. */
Output Capture(const std::function<void()> &fn);

/* Runs the entry with args (the program's name is added). */
int RunMain(const std::vector<std::string> &args, Output *output);

sim::Device Present(const std::string &id, bool enabled = true,
    sim::Needs needs = sim::Needs::Nothing);
sim::Device Absent(const std::string &id);

using Calls = std::vector<std::string>;
Calls operator+(Calls a, const Calls &b);

/* One recorded call each; with err, the call fails with that code. */
using Err = std::optional<unsigned>;
std::string OpenSet(Err err = std::nullopt);
std::string Enum(unsigned index, unsigned node, Err err = std::nullopt);
std::string GetId(unsigned node, unsigned cr = 0);
std::string ReadLastError(unsigned code);
std::string SetParams(unsigned node, unsigned state, unsigned scope,
    Err err = std::nullopt);
std::string CallInstaller(unsigned node, Err err = std::nullopt);
std::string GetInstallParams(unsigned node, unsigned flags, Err err = std::nullopt);
std::string Destroy(Err err = std::nullopt);

/* The walk over nodes (node = table position + 1), ending at end. */
Calls Walk(const std::vector<unsigned> &nodes, unsigned end = 259);

/* The state change of element index, node node, every step succeeding. */
Calls Change(unsigned index, unsigned node, unsigned state, unsigned flags = 0);

#endif
