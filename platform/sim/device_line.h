/*
 * How a device file holds an instance ID or a property's value: as it is
 * after its keyword ("device", "class"), or in hex after the keyword with
 * "hex" before it ("hexdevice", "hexclass") where a line cannot hold it.
 * Shared by the simulated layer and the recorder, which writes device
 * files from a real machine.
 */
#ifndef VEXLIN_DEVICE_LINE_H
#define VEXLIN_DEVICE_LINE_H

#include <cstddef>
#include <cstring>

namespace sim {

/*
 * A line trims blanks at either end of a value, ends at LF and loses a CR
 * before it; and a record must pass any console code page unharmed. So a
 * value is written as it is only when it is printable ASCII throughout
 * and neither begins nor ends with a blank.
 */
inline bool
NeedsHex(const char *value, size_t n)
{
	if (n == 0 || value[0] == ' ' || value[n - 1] == ' ')
		return true;
	for (size_t i = 0; i < n; i++)
		if ((unsigned char)value[i] < 0x20 || (unsigned char)value[i] > 0x7e)
			return true;
	return false;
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
