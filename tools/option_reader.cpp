#include "tools/option_reader.h"

#include <algorithm>

namespace zrsohost {

OptionRead ReadValuedOption(const std::vector<std::string>& args, size_t& i,
                            const std::vector<std::string>& valued, std::string& name,
                            std::string& value, std::string& error) {
    const std::string& a = args[i];
    name = a;
    value.clear();
    bool inlineValue = false;
    const size_t eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inlineValue = true;
    }
    if (std::find(valued.begin(), valued.end(), name) == valued.end()) {
        return OptionRead::NotValued;
    }
    if (!inlineValue) {
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return OptionRead::Failed;
        }
        value = args[++i];
    }
    if (value.empty()) {
        error = name + " needs a non-empty value";
        return OptionRead::Failed;
    }
    return OptionRead::Read;
}

}  // namespace zrsohost
