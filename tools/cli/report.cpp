// Reports: the library's JSON read through yyjson, the tool's own reports built with it, and
// the plain-text lines printed for people.
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <memory>

#include <yyjson.h>

#include "host.h"

namespace {

// Turns report JSON into single values, lists of stem paths, new JSON lines and lines for people.
// Nothing is kept between calls: each reader parses the text it is given, and each builder fills a
// mutable document and passes it to write(). Text that does not parse becomes a null document,
// which the readers turn into a fallback, an empty string or an empty list. Reports have no marker
// for stems, so is_stem_entry() decides which members are stem paths for both the listing and the
// rebuilding.
struct DocFree {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
    void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
using Doc = std::unique_ptr<yyjson_doc, DocFree>;
using MutDoc = std::unique_ptr<yyjson_mut_doc, DocFree>;

// Flags of 0 mean strict JSON, and yyjson works on its own copy, so json need not outlive the
// document.
Doc parse(const std::string &json) { return Doc(yyjson_read(json.data(), json.size(), 0)); }

// The value belongs to doc, so the caller must keep doc alive while using it. Null stands for an
// unparsed document, a root that is no object or a missing key; the yyjson_is_* tests take null as
// false, so callers only test the type.
yyjson_val *member(const Doc &doc, const char *key) {
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    return yyjson_is_obj(root) ? yyjson_obj_get(root, key) : nullptr;
}

std::string write(const MutDoc &doc) {
    char *text = yyjson_mut_write(doc.get(), 0, nullptr);
    // A name may hold bytes that are not UTF-8: they are written as U+FFFD, the line escaped.
    if (!text)
        text = yyjson_mut_write(doc.get(), YYJSON_WRITE_ESCAPE_UNICODE | YYJSON_WRITE_ALLOW_INVALID_UNICODE, nullptr);
    // Both attempts can fail, for instance on a number that is not finite; the caller still gets a
    // valid JSON object.
    if (!text) return "{}";
    std::string out(text);
    // Written with the default allocator, so plain free() is the matching release.
    free(text);
    return out;
}

// Any other string member counts as a stem: {"drums": "a.wav", "mode": "x", "duration_s": 9} has
// one, drums. A new string member in the separation report would be listed as a stem too unless it
// is excluded here.
bool is_stem_entry(const std::string &key, yyjson_val *val) {
    return yyjson_is_str(val) && key != "path" && key != "mode";
}

}  // namespace

// A member of another type also gives the fallback: "44100" in quotes is not a number.
double report_number(const std::string &json, const char *key, double fallback) {
    Doc doc = parse(json);
    yyjson_val *v = member(doc, key);
    return yyjson_is_num(v) ? yyjson_get_num(v) : fallback;
}

// A missing member and an empty one look the same to the caller.
std::string report_string(const std::string &json, const char *key) {
    Doc doc = parse(json);
    yyjson_val *v = member(doc, key);
    return yyjson_is_str(v) ? yyjson_get_str(v) : "";
}

std::vector<std::pair<std::string, std::string>> report_paths(const std::string &json) {
    std::vector<std::pair<std::string, std::string>> paths;
    Doc doc = parse(json);
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    yyjson_val *key, *val;
    // A null root, or one that is no object, gives an iterator with no members, so the loop is
    // skipped.
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    while ((key = yyjson_obj_iter_next(&it))) {
        val = yyjson_obj_iter_get_val(key);
        if (is_stem_entry(yyjson_get_str(key), val)) paths.emplace_back(yyjson_get_str(key), yyjson_get_str(val));
    }
    return paths;
}

// The stems come first, then the library's other members in their own order, then the gain. path
// is used only if the library's report has a "path" member, and a negative gain means no gain
// member. If the library's JSON cannot be read, the stems and the gain are still written.
std::string rebuild_report(const std::string &library_json, const std::vector<Output> &stems, const std::string &path,
                           double gain) {
    Doc doc = parse(library_json);
    MutDoc out(yyjson_mut_doc_new(nullptr));
    yyjson_mut_val *root = yyjson_mut_obj(out.get());
    yyjson_mut_doc_set_root(out.get(), root);
    for (const Output &s : stems) yyjson_mut_obj_add_strcpy(out.get(), root, s.stem.c_str(), s.path.c_str());
    yyjson_val *lib_root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    yyjson_obj_iter it = yyjson_obj_iter_with(lib_root);
    while (yyjson_val *key = yyjson_obj_iter_next(&it)) {
        std::string k = yyjson_get_str(key);
        yyjson_val *val = yyjson_obj_iter_get_val(key);
        if (is_stem_entry(k, val)) continue;  // replaced by the final names above
        if (k == "path") {
            yyjson_mut_obj_add_strcpy(out.get(), root, "path", path.c_str());
            continue;
        }
        // Key and value are copied into out, which then does not depend on doc.
        yyjson_mut_obj_add(root, yyjson_mut_strcpy(out.get(), k.c_str()), yyjson_val_mut_copy(out.get(), val));
    }
    if (gain >= 0) yyjson_mut_obj_add_real(out.get(), root, "gain", gain);
    return write(out);
}

std::string json_line(const std::string &input, const Result &r) {
    MutDoc out(yyjson_mut_doc_new(nullptr));
    yyjson_mut_val *root = yyjson_mut_obj(out.get());
    yyjson_mut_doc_set_root(out.get(), root);
    yyjson_mut_obj_add_strcpy(out.get(), root, "input", input.c_str());
    Doc doc = r.ok ? parse(r.report) : nullptr;
    // A successful result whose report does not parse is also written as an error, so a line never
    // looks like a success without its data.
    if (!r.ok || !doc) {
        yyjson_mut_obj_add_strcpy(out.get(), root, "error", r.ok ? "unreadable report" : r.error.c_str());
        return write(out) + "\n";
    }
    yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_doc_get_root(doc.get()));
    while (yyjson_val *key = yyjson_obj_iter_next(&it))
        yyjson_mut_obj_add(root, yyjson_val_mut_copy(out.get(), key),
                           yyjson_val_mut_copy(out.get(), yyjson_obj_iter_get_val(key)));
    return write(out) + "\n";
}

// holder completes the sentence: "JSON" gives "the name is not UTF-8, which JSON cannot hold".
std::string not_utf8(const char *holder) {
    return std::string("the name is not UTF-8, which ") + holder + " cannot hold";
}

bool is_utf8(const std::string &text) {
    MutDoc doc(yyjson_mut_doc_new(nullptr));
    // The copy takes a length, so a NUL byte does not end the check early.
    yyjson_mut_doc_set_root(doc.get(), yyjson_mut_strncpy(doc.get(), text.data(), text.size()));
    char *json = yyjson_mut_write(doc.get(), 0, nullptr);  // fails on bytes that are not UTF-8
    free(json);
    return json != nullptr;
}

// The paths come from the input's planned outputs, since no report exists for a skipped file.
std::string skipped_json_line(const Input &in) {
    MutDoc out(yyjson_mut_doc_new(nullptr));
    yyjson_mut_val *root = yyjson_mut_obj(out.get());
    yyjson_mut_doc_set_root(out.get(), root);
    yyjson_mut_obj_add_strcpy(out.get(), root, "input", in.path.c_str());
    yyjson_mut_obj_add_bool(out.get(), root, "skipped", true);
    for (const Output &s : in.outputs) yyjson_mut_obj_add_strcpy(out.get(), root, s.stem.c_str(), s.path.c_str());
    return write(out) + "\n";
}

// Every line has the same six members: what is unknown or does not apply is null, and a failed
// file has an empty outputs object.
std::string manifest_line(const Input &in, const char *status, const Result &r, double duration_s, double elapsed_s) {
    MutDoc out(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = out.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    // Made a std::string so that the text is compared, not the pointers.
    const bool failed = status == std::string("failed");
    yyjson_mut_obj_add_strcpy(d, root, "input", in.path.c_str());
    // Stored without copying: status must stay valid until write() has run.
    yyjson_mut_obj_add_str(d, root, "status", status);
    yyjson_mut_val *outputs = yyjson_mut_obj_add_obj(d, root, "outputs");
    if (!failed)
        for (const Output &s : in.outputs) yyjson_mut_obj_add_strcpy(d, outputs, s.stem.c_str(), s.path.c_str());
    // The duration in the report wins; the caller's stays if the report has none.
    if (r.ok) duration_s = report_number(r.report, "duration_s", duration_s);
    if (duration_s >= 0)
        yyjson_mut_obj_add_real(d, root, "duration", duration_s);
    else
        yyjson_mut_obj_add_null(d, root, "duration");
    // Kept to milliseconds: 12.34567 becomes 12346 / 1000 = 12.346.
    yyjson_mut_obj_add_real(d, root, "elapsed", std::round(elapsed_s * 1000) / 1000);
    if (failed)
        yyjson_mut_obj_add_strcpy(d, root, "error", r.error.c_str());
    else
        yyjson_mut_obj_add_null(d, root, "error");
    return write(out) + "\n";
}

// 205.4 -> "3:25", 3725 -> "1:02:05"; a duration that is not known prints as "?:??".
std::string clock_text(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "?:??";
    // Rounded before it is split, so 59.6 gives 60 and prints "1:00", not "0:60".
    long s = (long)std::llround(seconds);
    char buf[32];
    if (s >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string probe_text(const std::string &file, const std::string &json) {
    std::string text = file + ": " + clock_text(report_number(json, "duration_s", -1));
    double rate = report_number(json, "sample_rate", 0);
    if (rate > 0) text += ", " + std::to_string((long)rate) + " Hz";
    long channels = (long)report_number(json, "channels", 0);
    if (channels == 1)
        text += ", mono";
    else if (channels == 2)
        text += ", stereo";
    else if (channels > 0)
        text += ", " + std::to_string(channels) + " channels";
    std::string codec = report_string(json, "codec");
    if (!codec.empty()) text += ", " + codec;
    double bitrate = report_number(json, "bitrate", 0);
    if (bitrate > 0) text += ", " + std::to_string(std::lround(bitrate / 1000)) + " kb/s";
    return text + "\n";
}

// A report with a path describes one mix with a part taken out, and its stems are an optional
// extra; without a path the stems are the result and are counted.
std::string result_text(const std::string &file, const std::string &json) {
    auto paths = report_paths(json);
    char head[128];
    snprintf(head, sizeof head, " in %.1f s (%s of audio)", report_number(json, "elapsed_s", 0),
             clock_text(report_number(json, "duration_s", -1)).c_str());
    std::string text;
    std::string path = report_string(json, "path");
    if (!path.empty()) {
        // Every mode but "instrumental", a missing one included, reads as "vocals".
        const char *what = report_string(json, "mode") == "instrumental" ? "accompaniment" : "vocals";
        text = file + ": wrote " + path + " without the " + what + head + "\n";
        if (!paths.empty()) text += "  stems kept beside it:\n";
    } else {
        text = file + ": " + std::to_string(paths.size()) + (paths.size() == 1 ? " stem" : " stems") + head + "\n";
    }
    for (const auto &p : paths) {
        char line[64];
        // Names are padded to 13 columns so the paths line up. The buffer bounds only the name;
        // the path is appended outside it and is never cut.
        snprintf(line, sizeof line, "  %-13s ", p.first.c_str());
        text += line + p.second + "\n";
    }
    return text;
}
