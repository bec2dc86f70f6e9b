#include "tools/option_reader.h"

#include <algorithm>

namespace zrsohost {

bool ReadCommandLine(const std::vector<std::string>& args, const CommandLineForm& form,
                     std::vector<std::string>& positional, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool* flag = nullptr;
        for (const auto& [name, target] : form.flags) {
            if (a == name) flag = target;
        }
        if (flag) {
            *flag = true;
            continue;
        }
        std::string name = a, value;
        bool inlineValue = false;
        const size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inlineValue = true;
        }
        if (std::find(form.valued.begin(), form.valued.end(), name) == form.valued.end()) {
            if (a.size() > 1 && a[0] == '-') {
                error = "unknown option " + a;
                return false;
            }
            positional.push_back(a);
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (value.empty()) {
            error = name + " needs a non-empty value";
            return false;
        }
        if (!form.take(name, value, error)) return false;
    }
    return true;
}

}  // namespace zrsohost
