#pragma once
// The one reading of an option that takes a value, for every command of zrso-host: the value
// follows as "--name=value" or as the next argument, and must not be empty.

#include <cstddef>
#include <string>
#include <vector>

namespace zrsohost {

enum class OptionRead {
    NotValued,  // args[i] is no option of `valued`: a flag, a positional or an unknown option
    Read,       // `name` and `value` set; i is on the last argument read
    Failed,     // `error` says what is missing
};

OptionRead ReadValuedOption(const std::vector<std::string>& args, size_t& i,
                            const std::vector<std::string>& valued, std::string& name,
                            std::string& value, std::string& error);

}  // namespace zrsohost
