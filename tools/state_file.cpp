/*
 * Builds the state file's JSON from a job and its devices, and writes it to disk. DeviceJson turns
 * one JobDevice into an object that holds only the fields the device has, passing every text
 * through Text. StateDocument puts those objects in place of the job document's device list.
 * WriteFileAtomically then stores the serialised text through a temporary file, fsync and rename.
 */
#include "tools/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/utf8_text.h"

namespace zrsohost {

namespace {
// Every text the plug-in left in a record goes out as valid UTF-8: an AWS or proxy answer in
// Latin-1 quoted in an error must not make the record unwritable.
std::string Text(const std::string& text) {
    return Utf8Text::Valid(text);
}
}  // namespace

Json DeviceJson(const JobDevice& d) {
    Json out;
    if (d.sourceDevice) out["sourceDevice"] = Text(*d.sourceDevice);
    out["snapFlags"] = FlagsText(d.snapFlags);
    if (d.array) out["array"] = Text(*d.array);
    if (d.snapUUID) out["snapUUID"] = Text(*d.snapUUID);
    if (d.snapDevice) out["snapDevice"] = Text(*d.snapDevice);
    if (d.mountHost) out["mountHost"] = Text(*d.mountHost);
    // Integer and text values are written under the names the field tables give, and only for the
    // ids present in the device's maps. An absent id is left out rather than written as zero or an
    // empty string.
    for (const auto& f : IntValueFields()) {
        auto it = d.ints.find(f.valueId);
        if (it != d.ints.end()) out[f.name] = it->second;
    }
    for (const auto& f : TextValueFields()) {
        auto it = d.texts.find(f.valueId);
        if (it != d.texts.end()) out[f.name] = Text(it->second);
    }
    out["status"] = d.status;
    // The error object is written when either the code or the message is set. A device with code 0
    // and an empty message gets no "error" key.
    if (d.errorCode != 0 || !d.errorMessage.empty()) {
        out["error"] = {{"code", d.errorCode}, {"message", Text(d.errorMessage)}};
    }
    if (d.snapSize) out["snapSize"] = *d.snapSize;
    if (d.targetArrayName) out["targetArrayName"] = Text(*d.targetArrayName);
    if (d.failureKind != 0) out["failureKind"] = d.failureKind;
    return out;
}

Json StateDocument(const Job& job, const std::vector<JobDevice>& devices) {
    Json doc = job.document;
    // The device list is replaced by a fresh array, so the input job's own device entries do not
    // remain beside the new ones.
    doc["devices"] = Json::array();
    for (const auto& d : devices) doc["devices"].push_back(DeviceJson(d));
    return doc;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    // mkstemp overwrites the trailing XXXXXX in place, which is why `temp` is passed as a writable
    // buffer. The file sits beside `path`, so the later rename stays within one directory.
    std::string temp = path + ".tmp.XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        error = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // Each failure after mkstemp closes and unlinks the temporary file, so no partial file is
    // left.
    auto fail = [&](const char* what) {
        error = std::string(what) + " " + temp + ": " + std::strerror(errno);
        close(fd);
        unlink(temp.c_str());
        return false;
    };
    // The owner-only mode is set before any byte of `text` is written.
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("cannot set the mode of");
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried. Any other negative result, or a write of zero bytes, is
        // a failure, so the loop cannot spin without progress.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot write");
        done += static_cast<size_t>(n);
    }
    // The data is flushed to disk before the rename, so the name never points at content that is
    // not yet stored.
    if (fsync(fd) != 0) return fail("cannot flush");
    if (close(fd) != 0) {
        error = "cannot close " + temp + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace zrsohost
