/*
 * Shared helpers for the in-process tests: capturing what the tool writes,
 * building device tables, and spelling the calls the platform records.
 */
#ifndef VEXLIN_TEST_HARNESS_H
#define VEXLIN_TEST_HARNESS_H

#include <functional>
#include <string>
#include <vector>

#include "call_text.h"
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

#endif
