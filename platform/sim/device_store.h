/*
 * The files the simulated platform keeps for the built program: the
 * device table, from the file named by VEXLIN_SIM_DEVICES (locked for the
 * run and rewritten whole on every change) or built in for the run only;
 * and the trace of every call, appended to the file named by
 * VEXLIN_SIM_TRACE.
 */
#ifndef VEXLIN_DEVICE_STORE_H
#define VEXLIN_DEVICE_STORE_H

#include <cstddef>
#include <string>

#include "sim_control.h"

namespace sim {

/* Fills table for this process. A bad file ends the process, status 2. */
void LoadForProcess(Table *table);

/* Saves device index of table; true when it is stored or nothing is kept. */
bool StoreForProcess(const Table &table, size_t index);

/* Lets go of the files, for a table set by Reset. */
void ForgetProcessFile();

/* Whether calls go to a trace file, and the writing of one call's line. */
bool Tracing();
void Trace(const std::string &call);

}

#endif
