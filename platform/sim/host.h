/*
 * What the simulated layer needs from the host it runs on: the device
 * file, locked for the run and replaced whole, and the thread's last-error
 * code. One file per host: host_posix.cpp, host_windows.cpp.
 */
#ifndef VEXLIN_SIM_HOST_H
#define VEXLIN_SIM_HOST_H

#include <cstdint>
#include <string>

namespace sim {
namespace host {

/*
 * Readies the process before the layer opens any file of its own. A
 * program started with a standard stream closed must not find the device
 * file or the trace in that stream's place, writing its messages into the
 * machine it simulates; and a write to a pipe whose reader has gone must
 * fail, as on Windows, rather than end the process.
 */
void Prepare();

/*
 * Takes the lock on path for the rest of the run, waiting for any other
 * run that holds it, and reads the file. On failure, error says why.
 */
bool LockAndRead(const std::string &path, std::string *text, std::string *error);

/*
 * Writes text to a new file beside path and moves it over path, so that
 * a reader sees the old contents or the new, never half of each. The lock
 * stays held.
 */
bool Replace(const std::string &path, const std::string &text);

/* Lets go of the lock, if one is held. */
void Unlock();

/* Waits milliseconds. */
void Pause(uint32_t milliseconds);

uint32_t LastError();
void SetLastError(uint32_t code);

}
}

#endif
