/* What the tool writes, as the tests and the fuzzer expect it byte for byte. */
#ifndef VEXLIN_EXPECTED_TEXT_H
#define VEXLIN_EXPECTED_TEXT_H

#include <string>

inline const std::string kUsageText =
    "vexlin " VEXLIN_VERSION " - enables or disables a device by its "
    "instance ID (c) the vexlin authors\n"
    "Usage: vexlin a/d \"Device_Instance_ID\"\n";
inline const std::string kNotFoundText = "Device not found\n";

#endif
