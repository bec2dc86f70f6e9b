// zrso-host's job file. Every problem must come out as a JobError (the one error the host
// reports to the operator); any other exception would end the program unreported.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "tools/job_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrsofuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = zrsofuzz::AsText(data, size);
    for (bool requireSourceDevice : {false, true}) {
        try {
            zrsohost::ParseJob(text, "job.json", requireSourceDevice);
        } catch (const zrsohost::JobError&) {
        }
    }
    return 0;
}
