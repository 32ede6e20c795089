/*
 * How a device file holds an instance ID: as it is after "device", or in
 * hex after "hexdevice" where a line cannot hold it as it is. Shared by
 * the simulated layer and the recorder, which writes device files from a
 * real machine.
 */
#ifndef VEXLIN_DEVICE_LINE_H
#define VEXLIN_DEVICE_LINE_H

#include <cstddef>
#include <cstring>

namespace sim {

/*
 * A line trims blanks at either end of the ID, ends at LF and loses a CR
 * before it, so an ID that is empty, holds an LF, begins with a blank or
 * ends with a blank or CR would not read back the same.
 */
inline bool
NeedsHex(const char *id, size_t n)
{
	return n == 0 || memchr(id, '\n', n) != nullptr ||
	    id[0] == ' ' || id[0] == '\t' ||
	    id[n - 1] == ' ' || id[n - 1] == '\t' || id[n - 1] == '\r';
}

/* Writes the two hex digits of byte to out. */
inline void
HexByte(unsigned char byte, char out[2])
{
	const char digits[] = "0123456789abcdef";
	out[0] = digits[byte >> 4];
	out[1] = digits[byte & 0xf];
}

}

#endif
