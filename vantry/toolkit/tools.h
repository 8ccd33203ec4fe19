// The six built-in workspace tools over one working directory: read, write,
// edit, shell, grep and find. Each constructor gives a Tool whose executor
// reports every failure of a call as a Result with is_error set; the services
// given are shared with the other tools of the same run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vantry/toolkit/safety.h"
#include "vantry/toolkit/tool.h"

namespace vantry::toolkit {

// Returns a range of lines of a text file and marks it as read.
Tool NewReadTool(const std::string& cwd, std::shared_ptr<ReadTracker> tracker);
// Creates or replaces a file; an existing one only after a read and with overwrite.
Tool NewWriteTool(const std::string& cwd, std::shared_ptr<MutationQueue> queue,
                  std::shared_ptr<ReadTracker> tracker);
// Exact text replacement in a file that was read, all edits or none.
Tool NewEditTool(const std::string& cwd, std::shared_ptr<MutationQueue> queue,
                 std::shared_ptr<ReadTracker> tracker);
// One bash command line in cwd with a time-out; output shown as its tail.
Tool NewShellTool(const std::string& cwd, std::shared_ptr<MutationQueue> queue);
// Searches file contents with the embedded ripgrep (built-in search when it
// cannot be prepared). `indexes`: only the first is used.
Tool NewGrepTool(const std::string& cwd, const std::vector<std::shared_ptr<GrepIndex>>& indexes);
// Lists entries by glob, type and depth with fd, else the system find.
Tool NewFindTool(const std::string& cwd);

}  // namespace vantry::toolkit
