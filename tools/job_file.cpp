/*
 * Turns a job file into a Job and later erases its secrets. ReadJobFile reads the text; ParseJob
 * then runs a streaming StructureCheck pass that refuses duplicate keys and nesting beyond
 * kMaxJobDepth, followed by the full parse. After that, one reader per top-level section
 * (settings, arrays, host, devices) validates it through a shared Reader, which throws JobError
 * naming the file and field path at the first problem. Messages give only value kinds or text
 * positions, never content. The Job destructor wipes the strings that carry secrets and the whole
 * kept document. The value-field tables here also fix which device keys a job may carry and which
 * ids HostDeviceRecord stores.
 */
#include "tools/job_file.h"

#include <string.h>
#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "host/snap_constants.h"

namespace zrsohost {
namespace {

// The only sections accepted under "settings". Values under "VirtualServer" may also be lists of
// texts; those in the other sections may not.
const char* const kSettingsSections[] = {"MediaAgent", "~MediaAgent", "VirtualServer"};

// Checks values against what a field expects; every failure names the file and field path.
// Only the kind of a wrong value is shown, never the value: job files carry secrets.
class Reader {
  public:
    explicit Reader(std::string fileName) : file_(std::move(fileName)) {}

    [[noreturn]] void Fail(const std::string& path, const std::string& expected,
                           const Json* got = nullptr) const {
        // For example: "job.json: devices[0].status: expected a whole number from -2147483648 to
        // 2147483647, got text". Fail always throws, so no caller continues past it.
        std::string message = file_ + ": " + path + ": expected " + expected;
        if (got) message += ", got " + Kind(*got);
        throw JobError(message);
    }

    static std::string Kind(const Json& v) {
        // Only the JSON type is named; the default case covers the remaining types, such as
        // binary.
        switch (v.type()) {
            case Json::value_t::null:
                return "null";
            case Json::value_t::boolean:
                return "true/false";
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
                return "a whole number";
            case Json::value_t::number_float:
                return "a fractional number";
            case Json::value_t::string:
                return "text";
            case Json::value_t::array:
                return "a list";
            case Json::value_t::object:
                return "an object";
            default:
                return "something else";
        }
    }

    void Object(const Json& v, const std::string& path, const std::string& what) const {
        if (!v.is_object()) Fail(path, what, &v);
    }

    void List(const Json& v, const std::string& path, const std::string& what) const {
        if (!v.is_array()) Fail(path, what, &v);
    }

    // Every key of `v` must be one of `known`.
    void OnlyKeys(const Json& v, const std::string& path,
                  const std::vector<std::string>& known) const {
        // Fails on the first unknown key and lists every known key in the given order, e.g.
        // "arrays.a.size: expected a known field (one of: id, properties)". Callers check Object
        // first.
        for (auto it = v.begin(); it != v.end(); ++it) {
            bool ok = false;
            for (const auto& k : known) ok = ok || k == it.key();
            if (ok) continue;
            std::string list;
            for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
            Fail(Join(path, it.key()), "a known field (one of: " + list + ")");
        }
    }

    std::string Text(const Json& v, const std::string& path) const {
        if (!v.is_string()) Fail(path, "text", &v);
        return v.get<std::string>();
    }

    int64_t Int64(const Json& v, const std::string& path, int64_t low, int64_t high,
                  const std::string& what) const {
        // The JSON library stores non-negative integers as unsigned, so both branches are needed.
        // Comparing `u` with `high` before the cast keeps a value above INT64_MAX from wrapping
        // into range. Fractional numbers such as 3.0 match neither branch and fail.
        if (v.is_number_unsigned()) {
            uint64_t u = v.get<uint64_t>();
            if (u <= static_cast<uint64_t>(high) && static_cast<int64_t>(u) >= low) {
                return static_cast<int64_t>(u);
            }
        } else if (v.is_number_integer()) {
            int64_t i = v.get<int64_t>();
            if (i >= low && i <= high) return i;
        }
        Fail(path, what, &v);
    }

    int Int(const Json& v, const std::string& path) const {
        return static_cast<int>(
            Int64(v, path, INT_MIN, INT_MAX, "a whole number from -2147483648 to 2147483647"));
    }

    int PositiveId(const Json& v, const std::string& path) const {
        // Ids start at 1, so 0 and negative numbers fail, and 0 is never a valid id.
        return static_cast<int>(Int64(v, path, 1, INT_MAX, "a whole number from 1 to 2147483647"));
    }

    bool Bool(const Json& v, const std::string& path) const {
        if (!v.is_boolean()) Fail(path, "true or false", &v);
        return v.get<bool>();
    }

    // Snapshot flags: a number, or "0x" and up to 16 hex digits.
    int64_t Flags(const Json& v, const std::string& path) const {
        const std::string what = "a number or \"0x…\" text";
        if (v.is_number_integer() || v.is_number_unsigned()) {
            // A number above INT64_MAX is cast to int64_t: 18446744073709551615 becomes -1, which
            // FlagsText prints as 0xffffffffffffffff. Negative numbers are accepted as they are.
            if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
            return v.get<int64_t>();
        }
        if (v.is_string()) {
            const std::string t = v.get<std::string>();
            // Accepts 3 to 18 characters: "0x" plus 1 to 16 hex digits. Sixteen digits are exactly
            // 64 bits, so stoull cannot overflow; "0x" alone or "0x1g" fails.
            bool ok = t.size() > 2 && t.size() <= 18 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
            for (size_t i = 2; ok && i < t.size(); ++i)
                ok = std::isxdigit(static_cast<unsigned char>(t[i])) != 0;
            if (ok) return static_cast<int64_t>(std::stoull(t.substr(2), nullptr, 16));
        }
        Fail(path, what, &v);
    }

    // A settings or parameter value: text, a whole number (kept as decimal text), or, for
    // lists, texts joined with ";".
    std::string SettingValue(const Json& v, const std::string& path, bool allowList) const {
        if (v.is_string()) return v.get<std::string>();
        // A whole number keeps its JSON spelling, so 42 becomes "42"; true, false and fractional
        // numbers fail.
        if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
        if (allowList && v.is_array()) {
            std::string joined;
            for (size_t i = 0; i < v.size(); ++i) {
                // ["a", "b"] becomes "a;b", and an empty list becomes "". A non-text item fails
                // with its index in the path, such as settings.VirtualServer.k[1].
                joined += (i ? ";" : "") + Text(v[i], Index(path, i));
            }
            return joined;
        }
        Fail(path, allowList ? "text, a whole number or a list of texts" : "text or a whole number",
             &v);
    }

    static std::string Join(const std::string& path, const std::string& key) {
        // An empty path gives the key alone, so unknown top-level keys are named plainly, e.g.
        // "extra".
        return path.empty() ? key : path + "." + key;
    }
    static std::string Index(const std::string& path, size_t i) {
        return path + "[" + std::to_string(i) + "]";
    }

  private:
    std::string file_;
};

void ReadSettings(const Reader& r, const Json& v, Job& job) {
    r.Object(v, "settings", "an object of sections");
    std::vector<std::string> sections(std::begin(kSettingsSections), std::end(kSettingsSections));
    r.OnlyKeys(v, "settings", sections);
    for (auto s = v.begin(); s != v.end(); ++s) {
        const std::string path = "settings." + s.key();
        r.Object(s.value(), path, "an object of keys and values");
        for (auto k = s.value().begin(); k != s.value().end(); ++k) {
            // Values land in job.settings[section][key]. Each key appears at most once per
            // section, because StructureCheck has already refused duplicates.
            job.settings[s.key()][k.key()] =
                r.SettingValue(k.value(), Reader::Join(path, k.key()), s.key() == "VirtualServer");
        }
    }
}

void ReadArrays(const Reader& r, const Json& v, Job& job) {
    r.Object(v, "arrays", "an object of arrays by name");
    // `byId` remembers which array name took each id. A later array with the same id fails and
    // names the earlier one, e.g. ("a" has 3).
    std::map<int, std::string> byId;
    for (auto a = v.begin(); a != v.end(); ++a) {
        const std::string path = "arrays." + a.key();
        r.Object(a.value(), path, "an object with \"id\" and \"properties\"");
        r.OnlyKeys(a.value(), path, {"id", "properties"});
        // Presence is checked first, because the JSON library's const operator[] has no defined
        // result for a missing key.
        if (!a.value().contains("id"))
            r.Fail(path + ".id", "the array id (a whole number above 0)");
        if (!a.value().contains("properties"))
            r.Fail(path + ".properties", "the array properties text");
        JobArray array;
        array.id = r.PositiveId(a.value()["id"], path + ".id");
        array.properties = r.Text(a.value()["properties"], path + ".properties");
        auto seen = byId.find(array.id);
        if (seen != byId.end()) {
            r.Fail(path + ".id", "an id no other array has (\"" + seen->second + "\" has " +
                                     std::to_string(array.id) + ")");
        }
        byId[array.id] = a.key();
        job.arrays[a.key()] = array;
    }
}

void ReadRegionMap(const Reader& r, const Json& v, JobHost& host) {
    const std::string base = "host.copyRegionMap";
    r.List(v, base, "a list of mappings");
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string path = Reader::Index(base, i);
        const Json& m = v[i];
        r.Object(m, path, "an object with \"copyId\", \"sourceRegion\" and \"targetRegion\"");
        r.OnlyKeys(m, path,
                   {"copyId", "subclientId", "sourceRegion", "sourceRegionId", "targetRegion",
                    "targetRegionId"});
        // subclientId, sourceRegionId and targetRegionId are optional and keep their
        // CopyRegionMapEntry defaults when absent.
        for (const char* required : {"copyId", "sourceRegion", "targetRegion"}) {
            if (!m.contains(required)) r.Fail(Reader::Join(path, required), "a value (required)");
        }
        CopyRegionMapEntry e;
        e.copyId = r.PositiveId(m["copyId"], path + ".copyId");
        if (m.contains("subclientId"))
            e.subclientId = r.PositiveId(m["subclientId"], path + ".subclientId");
        e.region.sourceRegionName = r.Text(m["sourceRegion"], path + ".sourceRegion");
        e.region.targetRegionName = r.Text(m["targetRegion"], path + ".targetRegion");
        if (m.contains("sourceRegionId"))
            e.region.sourceRegionId = r.Int(m["sourceRegionId"], path + ".sourceRegionId");
        if (m.contains("targetRegionId"))
            e.region.targetRegionId = r.Int(m["targetRegionId"], path + ".targetRegionId");
        host.copyRegionMap.push_back(e);
    }
}

void ReadCrossAccount(const Reader& r, const Json& v, JobHost& host) {
    const std::string base = "host.crossAccount";
    r.Object(v, base, "an object with \"subclients\" and \"clients\"");
    r.OnlyKeys(v, base, {"subclients", "clients"});
    if (v.contains("subclients")) {
        const Json& list = v["subclients"];
        r.List(list, base + ".subclients", "a list of protected entities");
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string path = Reader::Index(base + ".subclients", i);
            const Json& s = list[i];
            r.Object(s, path, "an object with \"id\"");
            r.OnlyKeys(s, path, {"id", "enableCrossAccount", "fullCopy", "destClientId"});
            if (!s.contains("id")) r.Fail(path + ".id", "the entity id (a whole number above 0)");
            HostSubclientEntity e;
            e.id = r.PositiveId(s["id"], path + ".id");
            if (s.contains("enableCrossAccount"))
                e.enableCrossAccount =
                    r.Bool(s["enableCrossAccount"], path + ".enableCrossAccount");
            if (s.contains("fullCopy"))
                e.enableCrossAccountFullCopy = r.Bool(s["fullCopy"], path + ".fullCopy");
            // destClientId, like appType, arrayId and vsaSnapControlHostId, may be any int, zero
            // and negatives included; only entity ids must be positive.
            if (s.contains("destClientId"))
                e.destClientId = r.Int(s["destClientId"], path + ".destClientId");
            host.subclients.push_back(e);
        }
    }
    if (v.contains("clients")) {
        const Json& list = v["clients"];
        r.List(list, base + ".clients", "a list of clients");
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string path = Reader::Index(base + ".clients", i);
            const Json& c = list[i];
            r.Object(c, path, "an object with \"id\"");
            r.OnlyKeys(c, path, {"id", "instances", "vsaSnapControlHostId"});
            if (!c.contains("id")) r.Fail(path + ".id", "the client id (a whole number above 0)");
            HostClientEntity client;
            client.id = r.PositiveId(c["id"], path + ".id");
            if (c.contains("vsaSnapControlHostId"))
                client.vsaSnapControlHostId =
                    r.Int(c["vsaSnapControlHostId"], path + ".vsaSnapControlHostId");
            if (c.contains("instances")) {
                const Json& instances = c["instances"];
                r.List(instances, path + ".instances", "a list of application instances");
                for (size_t j = 0; j < instances.size(); ++j) {
                    const std::string ipath = Reader::Index(path + ".instances", j);
                    const Json& in = instances[j];
                    r.Object(in, ipath, "an object with \"id\" and \"appType\"");
                    r.OnlyKeys(in, ipath,
                               {"id", "name", "appType", "accessKey", "secretKey", "arrayId"});
                    for (const char* required : {"id", "appType"}) {
                        if (!in.contains(required))
                            r.Fail(Reader::Join(ipath, required), "a whole number (required)");
                    }
                    HostAppInstance inst;
                    inst.id = r.PositiveId(in["id"], ipath + ".id");
                    inst.appType = r.Int(in["appType"], ipath + ".appType");
                    if (in.contains("name")) inst.name = r.Text(in["name"], ipath + ".name");
                    if (in.contains("accessKey"))
                        inst.accessKey = r.Text(in["accessKey"], ipath + ".accessKey");
                    if (in.contains("secretKey"))
                        inst.secretKey = r.Text(in["secretKey"], ipath + ".secretKey");
                    if (in.contains("arrayId"))
                        inst.arrayId = r.Int(in["arrayId"], ipath + ".arrayId");
                    client.instances.push_back(inst);
                }
            }
            host.clients.push_back(client);
        }
    }
}

// The proxy settings service's record for this machine's client, as settings-store keys.
void ReadHttpProxy(const Reader& r, const Json& v, JobHost& host) {
    const std::string base = "host.httpProxy";
    r.Object(v, base, "an object of proxy settings");
    r.OnlyKeys(v, base,
               {"clientId", "host", "port", "enabled", "useAuthentication", "user", "password",
                "exclusionList", "error"});
    if (v.contains("clientId"))
        host.proxyClientId = r.PositiveId(v["clientId"], base + ".clientId");
    // Every proxy field ends as text in host.httpProxy, which ConfigureHost writes into the
    // HTTPProxySettings section. The port is stored in decimal and the two booleans as "1" or "0".
    for (const char* key : {"host", "user", "password", "exclusionList", "error"}) {
        if (v.contains(key)) host.httpProxy[key] = r.Text(v[key], Reader::Join(base, key));
    }
    if (v.contains("port")) {
        host.httpProxy["port"] = std::to_string(
            r.Int64(v["port"], base + ".port", 0, 65535, "a port number (0 to 65535)"));
    }
    for (const char* key : {"enabled", "useAuthentication"}) {
        if (v.contains(key))
            host.httpProxy[key] = r.Bool(v[key], Reader::Join(base, key)) ? "1" : "0";
    }
}

void ReadHost(const Reader& r, const Json& v, Job& job) {
    r.Object(v, "host", "an object of host sections");
    r.OnlyKeys(v, "host", {"globalParams", "httpProxy", "copyRegionMap", "crossAccount"});
    if (v.contains("globalParams")) {
        const Json& g = v["globalParams"];
        r.Object(g, "host.globalParams", "an object of parameter names and values");
        for (auto p = g.begin(); p != g.end(); ++p) {
            // Global parameters take text or a whole number, never a list.
            job.host.globalParams[p.key()] =
                r.SettingValue(p.value(), "host.globalParams." + p.key(), false);
        }
    }
    // Each sub-reader runs only for a section that is present; an absent section leaves the
    // JobHost defaults.
    if (v.contains("httpProxy")) ReadHttpProxy(r, v["httpProxy"], job.host);
    if (v.contains("copyRegionMap")) ReadRegionMap(r, v["copyRegionMap"], job.host);
    if (v.contains("crossAccount")) ReadCrossAccount(r, v["crossAccount"], job.host);
}

std::vector<std::string> DeviceFieldNames() {
    // The fixed device keys plus every name in the two value tables, so adding a table entry also
    // makes that key accepted in job files.
    std::vector<std::string> names = {"sourceDevice", "snapFlags",       "array",      "snapUUID",
                                      "snapDevice",   "mountHost",       "status",     "error",
                                      "snapSize",     "targetArrayName", "failureKind"};
    for (const auto& f : TextValueFields()) names.push_back(f.name);
    for (const auto& f : IntValueFields()) names.push_back(f.name);
    return names;
}

JobDevice ReadDevice(const Reader& r, const Json& d, const std::string& path,
                     bool requireSourceDevice) {
    r.Object(d, path, "a device object");
    r.OnlyKeys(d, path, DeviceFieldNames());
    JobDevice dev;
    // Sets `out` only when the key is present, so an absent field stays empty and the plug-in's
    // reads of it fail.
    auto optText = [&](const char* key, std::optional<std::string>& out) {
        if (d.contains(key)) out = r.Text(d[key], Reader::Join(path, key));
    };
    optText("sourceDevice", dev.sourceDevice);
    // Operations that read the source device require it here, at parse time, before anything is
    // called.
    if (requireSourceDevice && !dev.sourceDevice) {
        r.Fail(path + ".sourceDevice", "the source device name (text): this operation reads it");
    }
    if (d.contains("snapFlags")) dev.snapFlags = r.Flags(d["snapFlags"], path + ".snapFlags");
    // A name the job has no array for is what a host with no such array holds: its reads fail.
    optText("array", dev.array);
    optText("snapUUID", dev.snapUUID);
    optText("snapDevice", dev.snapDevice);
    optText("mountHost", dev.mountHost);
    for (const auto& f : TextValueFields()) {
        if (d.contains(f.name))
            dev.texts[f.valueId] = r.Text(d[f.name], Reader::Join(path, f.name));
    }
    for (const auto& f : IntValueFields()) {
        if (d.contains(f.name)) dev.ints[f.valueId] = r.Int(d[f.name], Reader::Join(path, f.name));
    }
    if (d.contains("status")) dev.status = r.Int(d["status"], path + ".status");
    // Both code and message are optional; an empty error object changes nothing.
    if (d.contains("error")) {
        const Json& e = d["error"];
        r.Object(e, path + ".error", "an object with \"code\" and \"message\"");
        r.OnlyKeys(e, path + ".error", {"code", "message"});
        if (e.contains("code")) dev.errorCode = r.Int(e["code"], path + ".error.code");
        if (e.contains("message")) dev.errorMessage = r.Text(e["message"], path + ".error.message");
    }
    if (d.contains("snapSize")) {
        dev.snapSize =
            static_cast<uint64_t>(r.Int64(d["snapSize"], path + ".snapSize", 0, INT64_MAX,
                                          "a whole number of bytes (0 or more)"));
    }
    optText("targetArrayName", dev.targetArrayName);
    if (d.contains("failureKind")) dev.failureKind = r.Int(d["failureKind"], path + ".failureKind");
    return dev;
}

}  // namespace

const std::vector<ValueField>& TextValueFields() {
    // Built once on first call and then shared. Each entry pairs a job-file key with the value id
    // the plug-in reads it by.
    static const std::vector<ValueField> fields = {
        {"snapMetadata", ZRSO::GET_VALUE_SNAP_METADATA},
        {"volMountPath", ZRSO::GET_VALUE_VOL_MOUNT_PATH},
        {"sourceSnapMetadata", ZRSO::GET_VALUE_SOURCE_SNAP_METADATA},
        {"transientMetadata", ZRSO::GET_VALUE_TRANSIENT_METADATA},
        {"cleanupMetadata", ZRSO::GET_VALUE_CLEANUP_METADATA},
    };
    return fields;
}

const std::vector<ValueField>& IntValueFields() {
    static const std::vector<ValueField> fields = {
        {"subclientId", ZRSO::GET_VALUE_SUBCLIENT_ID}, {"snapJobId", ZRSO::GET_VALUE_SNAP_JOB_ID},
        {"appType", ZRSO::GET_VALUE_APP_TYPE},         {"copyId", ZRSO::GET_VALUE_COPY_ID},
        {"mountJobId", ZRSO::GET_VALUE_MOUNT_JOB_ID},
    };
    return fields;
}

std::string FlagsText(int64_t flags) {
    // Prints the 64 bits as unsigned hex: -1 gives "0xffffffffffffffff", 19 bytes with the zero,
    // within the 24-byte buffer. Flags reads this form back.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(static_cast<uint64_t>(flags)));
    return text;
}

void WipeString(std::string& secret) {
    // explicit_bzero is never dropped as a dead store; the buffer holds capacity() characters.
    if (secret.capacity() > 0) explicit_bzero(&secret[0], secret.capacity());
    // clear() keeps the capacity; only the length goes to zero.
    secret.clear();
}

// Walks the document with a list of its own rather than the call stack: however deep a
// document is, wiping it cannot overflow the stack.
void WipeDocument(Json& document) {
    // Taking from the back makes the walk depth-first. The pointers stay valid because wiping only
    // changes string contents and never adds or removes elements.
    std::vector<Json*> pending = {&document};
    while (!pending.empty()) {
        Json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            WipeString(value->get_ref<std::string&>());
        } else if (value->is_structured()) {
            for (auto& item : *value) pending.push_back(&item);
        }
    }
}

namespace {

// Deeper than any job file needs; a limit keeps a hostile file from exhausting the stack of
// whatever walks the document.
constexpr size_t kMaxJobDepth = 64;

// A first, streaming pass over the text: nesting depth and duplicate keys are refused before
// any document is built (a parser keeps the last of two equal keys without a word).
class StructureCheck : public nlohmann::json_sax<Json> {
  public:
    std::string problem;  // the field path and what is wrong; empty when the text is fine

    // Scalars only take their place: NextPath advances a list's index, so the next element gets
    // the right path.
    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t&) override { return Value(); }
    bool binary(binary_t&) override { return Value(); }
    bool start_object(std::size_t) override { return Open(true); }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(false); }
    bool end_array() override { return Close(); }
    bool key(string_t& name) override {
        Level& level = levels_.back();
        // A duplicate stops the pass with a message such as "devices[0].status: appears twice in
        // one object". Returning false ends sax_parse at once.
        if (!level.keys.insert(name).second) {
            problem = Reader::Join(level.path, name) +
                      ": appears twice in one object (each field may be given once)";
            return false;
        }
        level.pendingKey = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // This ends the pass with `problem` still empty, so ParseJob goes on to the full parse,
        // which throws with a position.
        return false;  // the full parse reports syntax errors with their position
    }

  private:
    // One entry per open object or list: objects use `keys` and `pendingKey`, lists use `index`.
    struct Level {
        bool object = false;
        std::string path;
        std::set<std::string> keys;
        std::string pendingKey;
        size_t index = 0;
    };
    // The path of the value that comes next in the innermost object or list.
    std::string NextPath() {
        if (levels_.empty()) return "(top level)";
        Level& level = levels_.back();
        if (level.object) return Reader::Join(level.path, level.pendingKey);
        // Each value in a list takes the next index, so elements are named [0], [1] and so on; a
        // top-level list's elements are named "(top level)[0]".
        return Reader::Index(level.path.empty() ? "(top level)" : level.path, level.index++);
    }
    bool Value() {
        NextPath();
        return true;
    }
    bool Open(bool object) {
        std::string path = NextPath();
        // `levels_` holds the containers already open. The top-level container counts as one, so
        // opening a 65th nested one fails.
        if (levels_.size() >= kMaxJobDepth) {
            problem =
                "nested deeper than " + std::to_string(kMaxJobDepth) + " levels (at " + path + ")";
            return false;
        }
        Level level;
        level.object = object;
        // The outermost container gets an empty path, so its fields are named "settings", not
        // "(top level).settings".
        level.path = levels_.empty() ? std::string() : path;
        levels_.push_back(std::move(level));
        return true;
    }
    bool Close() {
        // The parser reports each end only after its start, so `levels_` holds the container being
        // closed.
        levels_.pop_back();
        return true;
    }
    std::vector<Level> levels_;
};
}  // namespace

Job::~Job() {
    // Wipes the copied strings known to carry secrets, then every string of the kept document,
    // from which all fields were read.
    for (auto& [name, array] : arrays) WipeString(array.properties);
    for (auto& [name, value] : host.globalParams) WipeString(value);
    for (auto& [name, value] : host.httpProxy) WipeString(value);
    for (auto& client : host.clients) {
        for (auto& instance : client.instances) WipeString(instance.secretKey);
    }
    WipeDocument(document);
}

Job ParseJob(const std::string& text, const std::string& fileName, bool requireSourceDevice) {
    Reader r(fileName);
    Job job;
    StructureCheck structure;
    // The return value is not needed: a syntax error leaves `problem` empty, and the full parse
    // below reports it with a position.
    Json::sax_parse(text, &structure);
    if (!structure.problem.empty()) throw JobError(fileName + ": " + structure.problem);
    try {
        // The parsed tree stays in the Job for its whole life and is wiped by ~Job.
        job.document = Json::parse(text);
    } catch (const Json::parse_error& e) {
        // Only the position is reported: the parser's own text quotes the bytes it last read,
        // which may be part of a secret.
        size_t line = 1, column = 1;
        for (size_t i = 0; i + 1 < e.byte && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw JobError(fileName + ": not a JSON document (syntax error at line " +
                       std::to_string(line) + ", column " + std::to_string(column) + ")");
    } catch (const Json::out_of_range&) {
        // A number beyond what a double holds ("1e999"): the parser throws this instead of a
        // syntax error, and it too must end as a JobError, not as an uncaught exception.
        throw JobError(fileName + ": not a JSON document (a number is out of range)");
    }
    const Json& doc = job.document;
    r.Object(doc, "(top level)",
             "an object with \"settings\", \"arrays\", \"host\" and \"devices\"");
    // An empty path names unknown top-level keys alone. The sections below are read in a fixed
    // order, and the first error stops the rest.
    r.OnlyKeys(doc, "", {"settings", "arrays", "host", "devices"});
    if (doc.contains("settings")) ReadSettings(r, doc["settings"], job);
    if (doc.contains("arrays")) ReadArrays(r, doc["arrays"], job);
    if (doc.contains("host")) ReadHost(r, doc["host"], job);
    if (doc.contains("devices")) {
        const Json& list = doc["devices"];
        r.List(list, "devices", "a list of devices");
        // More than 32767 devices are refused before any device is read.
        if (list.size() > static_cast<size_t>(INT16_MAX)) {
            r.Fail("devices", "at most " + std::to_string(INT16_MAX) + " devices");
        }
        for (size_t i = 0; i < list.size(); ++i) {
            job.devices.push_back(
                ReadDevice(r, list[i], Reader::Index("devices", i), requireSourceDevice));
        }
    }
    return job;
}

Job ReadJobFile(const std::string& path, bool requireSourceDevice) {
    // Binary mode reads the bytes unchanged, so syntax-error columns count the file's real bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw JobError(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    // bad() marks a read error. An empty file is not one; it reaches the parser and fails as "not
    // a JSON document".
    if (in.bad()) throw JobError(path + ": cannot be read");
    // The file's text carries the job's secrets: overwritten once parsed, or on a failure.
    struct WipeOnExit {
        std::string text;
        ~WipeOnExit() { WipeString(text); }
    } read{text.str()};
    // Every validation failure leaves here as a JobError naming `path`.
    return ParseJob(read.text, path, requireSourceDevice);
}

}  // namespace zrsohost
