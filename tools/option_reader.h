#pragma once
// The one reading of a command line for every command of zrso-host: flags, options that take
// a value ("--name=value" or "--name value", never empty) and positional arguments.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zrsohost {

struct CommandLineForm {
    std::vector<std::pair<std::string, bool*>> flags;  // each set true when given
    std::vector<std::string> valued;                   // the options that take a value
    // Takes the value of one of `valued`; false with `error` set when the value is refused.
    std::function<bool(const std::string& name, const std::string& value, std::string& error)> take;
};

// False with `error` set on an unknown option, a missing or empty value, or a refused one.
bool ReadCommandLine(const std::vector<std::string>& args, const CommandLineForm& form,
                     std::vector<std::string>& positional, std::string& error);

}  // namespace zrsohost
