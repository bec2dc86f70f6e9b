#pragma once
// `zrso-host restore-test STATE ...`: restores the snapshots of a state file into scratch
// resources through the plug-in's mount, checks that what came back is usable, times it,
// removes it through the unmount and reports per device.

#include <string>
#include <vector>

namespace zrsohost {

// The text of `zrso-host restore-test --help`.
extern const char kRestoreTestHelp[];

// `args` are the words after "restore-test"; the exit status: 0 every device passed, 1 one
// failed, 64 usage, 69 the plug-in or AWS cannot be reached, 73 the log cannot be opened.
int RunRestoreTestCommand(const std::vector<std::string>& args);

}  // namespace zrsohost
