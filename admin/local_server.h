#pragma once

// Starting the sync server on this machine: the program "QbSyncServer" in the
// tool's own folder, run detached (its own session, not a child the tool
// waits for) so that it outlives the tool.

#include <string>
#include <vector>

inline constexpr char kLocalServerProgram[] = "QbSyncServer";

// The tool's folder (ending with a separator) followed by "QbSyncServer".
std::string local_server_path();

// Starts `program` with `args` (no shell: the texts reach the program as
// they are) in `folder`, detached. False with the reason in `error` when it
// cannot be started.
bool start_detached_program(const std::string& program, const std::vector<std::string>& args,
                            const std::string& folder, std::string& error);
