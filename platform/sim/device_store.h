/*
 * Where the simulated platform keeps its device table when the built
 * program runs: the file named by VEXLIN_SIM_DEVICES, locked for the run
 * and rewritten whole on every change, or a built-in table for the run only.
 */
#ifndef VEXLIN_DEVICE_STORE_H
#define VEXLIN_DEVICE_STORE_H

#include <cstddef>

#include "sim_control.h"

namespace sim {

/* Fills table for this process. A bad file ends the process, status 2. */
void LoadForProcess(Table *table);

/* Saves device index of table; true when it is stored or nothing is kept. */
bool StoreForProcess(const Table &table, size_t index);

/* Lets go of the file, for a table set by Reset. */
void ForgetProcessFile();

}

#endif
