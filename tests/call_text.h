/*
 * How the simulated layer spells each call it records, in-process and in
 * a trace file, so that a test can write down the calls it expects.
 */
#ifndef VEXLIN_CALL_TEXT_H
#define VEXLIN_CALL_TEXT_H

#include <optional>
#include <string>
#include <vector>

/*
 * The sizes of the two records whose cbSize the calls show, in the
 * layout of the program under test: 32 and 320 on x64 (and in the
 * simulated layer's own header), 28 and 296 on x86.
 */
void UseRecordSizes(unsigned deviceInfo, unsigned installParams);

using Calls = std::vector<std::string>;
Calls operator+(Calls a, const Calls &b);

/* One recorded call each; with err, the call fails with that code. */
using Err = std::optional<unsigned>;
std::string OpenSet(Err err = std::nullopt);
std::string Enum(unsigned index, unsigned node, Err err = std::nullopt);
std::string GetId(unsigned node, unsigned cr = 0);
std::string ReadLastError(unsigned code);
/*
 * A status read; with cr nonzero it fails, else the node is or is not
 * disabled, and can be. GetNodeStatus gives the status and problem.
 */
std::string GetStatus(unsigned node, bool disabled, unsigned cr = 0);
std::string GetNodeStatus(unsigned node, unsigned status, unsigned problem);
/*
 * A property read into a buffer of size bytes: data of type and bytes,
 * or the error (with required, the size the layer said it needs).
 */
std::string GetProperty(unsigned node, unsigned property, unsigned size,
    unsigned type, unsigned bytes);
std::string GetPropertyFails(unsigned node, unsigned property, unsigned size,
    unsigned error, unsigned required = 0);
std::string SetParams(unsigned node, unsigned state, unsigned scope,
    Err err = std::nullopt);
std::string CallInstaller(unsigned node, Err err = std::nullopt);
std::string GetInstallParams(unsigned node, unsigned flags, Err err = std::nullopt);
std::string Destroy(Err err = std::nullopt);

/*
 * The walk over nodes (node = table position + 1), ending at end; the ID
 * read of failedNode, if one is named, returns cr.
 */
Calls Walk(const std::vector<unsigned> &nodes, unsigned end = 259,
    unsigned failedNode = 0, unsigned cr = 0);

/* The state change of element index, node node, every step succeeding. */
Calls Change(unsigned index, unsigned node, unsigned state, unsigned flags = 0);

#endif
