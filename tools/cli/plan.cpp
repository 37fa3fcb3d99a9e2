// The run plan: inputs (folders expanded), every output's final name, and the checks that
// refuse a run before any work: two outputs with one name, an output that would replace an
// input.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "host.h"

namespace {

// The extensions of the audio and video files that a folder input stands for.
const char *const MEDIA_EXTENSIONS[] = {"wav", "flac", "mp3", "ogg", "oga", "opus", "m4a", "aac", "wma",
                                        "aif", "aiff", "ape", "wv",  "mka", "ac3",  "mp2", "mp4", "m4v",
                                        "mkv", "webm", "mov", "avi", "mpg", "mpeg", "ts",  "flv", "wmv"};

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a file's name ends as this tool names its outputs, _<stem>.<format>: an earlier
// run's stems, which a folder input leaves out unless --include-stems.
bool looks_like_stem(const std::string &name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (char &c : ext) c = (char)tolower((unsigned char)c);
    if (!find_format(ext)) return false;
    const std::string stem_part = name.substr(0, dot);
    std::vector<std::string> stems(STEM_NAMES, STEM_NAMES + 5);
    stems.push_back(NO_VOCALS);
    for (const std::string &s : stems) {
        const std::string tail = "_" + s;
        if (stem_part.size() > tail.size() && stem_part.compare(stem_part.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

bool is_media(const std::string &name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    for (char &c : ext) c = (char)tolower((unsigned char)c);
    for (const char *e : MEDIA_EXTENSIONS)
        if (ext == e) return true;
    return false;
}

std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// What a folder walk found and passed over.
struct Walk {
    const std::string skip;  // the output folder
    const bool include_stems;
    std::vector<std::string> found;
    size_t stems_left_out = 0;
    std::set<std::pair<dev_t, ino_t>> visited;  // each folder once, however it is reached
};

// Media files under dir, in name order, folders after the files beside them; hidden entries
// (this tool's private folders among them), the output folder and links to folders (which
// could lead in a loop or back to a folder already listed) are passed over, and so are files
// named as this tool names its outputs, unless w->include_stems.
void walk(const std::string &dir, Walk *w) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !w->visited.insert({st.st_dev, st.st_ino}).second) return;
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> files, dirs;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = join(dir, e->d_name);
        struct stat link;
        if (lstat(path.c_str(), &link) != 0) continue;
        if (is_dir(path)) {
            if (!S_ISLNK(link.st_mode) && (w->skip.empty() || !same_file(path, w->skip))) dirs.push_back(path);
        } else if (is_media(e->d_name)) {
            if (!w->include_stems && looks_like_stem(e->d_name))
                ++w->stems_left_out;
            else
                files.push_back(path);
        }
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());
    w->found.insert(w->found.end(), files.begin(), files.end());
    for (const std::string &sub : dirs) walk(sub, w);
}

// Whether a name made by --name stays inside -o: relative, and no part of it empty, "." or
// "..".
bool stays_inside(const std::string &name) {
    if (name.empty() || name[0] == '/') return false;
    for (size_t i = 0;;) {
        const size_t slash = name.find('/', i);
        const std::string part = name.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        i = slash + 1;
    }
}

// The name of the folder that holds path, for {folder}.
std::string folder_name(const std::string &path) {
    char buf[PATH_MAX];
    std::string parent = parent_dir(path);
    std::string dir = realpath(parent.c_str(), buf) ? std::string(buf) : parent;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    size_t slash = dir.rfind('/');
    return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

std::string expand(const std::string &pattern, const std::string &input, const std::string &stem,
                   const std::string &ext) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        size_t close = pattern[i] == '{' ? pattern.find('}', i) : std::string::npos;
        if (close == std::string::npos) {
            out += pattern[i];
            continue;
        }
        std::string field = pattern.substr(i + 1, close - i - 1);
        if (field == "track")
            out += track_name(input);
        else if (field == "folder")
            out += folder_name(input);
        else if (field == "stem")
            out += stem;
        else if (field == "ext")
            out += ext;
        i = close;
    }
    return out;
}

// a//b/./c/../d -> a/b/d, so that two spellings of one output are seen as one.
std::string normal(const std::string &path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        std::string part = path.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
        i = slash == std::string::npos ? path.size() + 1 : slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." && !parts.empty() && parts.back() != "..")
            parts.pop_back();
        else
            parts.push_back(part);
    }
    std::string out = path.compare(0, 1, "/") == 0 ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
    return out.empty() ? "." : out;
}

// The inputs given, folders expanded, then the list's names: files only, so that each
// name of a list is one input of the run (a folder there fails as that input).
std::vector<Input> expand_inputs(const Options &o) {
    std::vector<std::string> files;
    for (const std::string &given : o.inputs) {
        if (o.command == "separate" && is_dir(given)) {
            Walk w{o.output, o.include_stems, {}, 0, {}};
            walk(given, &w);
            const std::string left_out =
                std::to_string(w.stems_left_out) + (w.stems_left_out == 1 ? " file" : " files") +
                " named as this tool names its stems (_vocals.wav and so on); --include-stems takes them";
            if (w.found.empty())
                refuse_run("no audio or video files in " + given + (w.stems_left_out ? " but " + left_out : ""));
            if (w.stems_left_out && !o.quiet) fprintf(stderr, "stemforge: %s: left out %s\n", given.c_str(), left_out.c_str());
            files.insert(files.end(), w.found.begin(), w.found.end());
        } else {
            files.push_back(given);
        }
    }
    std::vector<Input> inputs;
    for (const std::string &file : files) {
        inputs.emplace_back();
        inputs.back().path = file;
    }
    for (const std::string &listed : o.listed) {
        inputs.emplace_back();
        inputs.back().path = listed;
        if (is_dir(listed)) inputs.back().error = "is a folder; a list names files, one per line";
    }
    return inputs;
}

void refuse_clashes(const std::vector<Input> &plan) {
    std::map<std::string, size_t> owner;  // output path -> input index
    for (size_t i = 0; i < plan.size(); ++i)
        for (const Output &out : plan[i].outputs) {
            auto at = owner.emplace(normal(out.path), i);
            if (at.second) continue;
            const std::string &first = plan[at.first->second].path;
            if (at.first->second == i)
                refuse_run(plan[i].path + " would write " + out.path + " twice; give --name a pattern with {stem}");
            refuse_run(first + " and " + plan[i].path + " would both write " + out.path +
                       "; tell them apart with --name, e.g. --name '{folder}/{track}_{stem}.{ext}'");
        }
    for (const Input &in : plan)
        for (const Output &out : in.outputs)
            for (const Input &other : plan)
                if (same_file(out.path, other.path))
                    refuse_run(out.path + " would replace the input " + other.path + "; choose another -o");
}

// The library reports in JSON, which holds only UTF-8, the names of the files it writes:
// made from -o and, when separating, an input's track name. An -o whose name is not UTF-8
// refuses the run; such a track name fails its input before any work.
void refuse_unreportable(const Options &o, std::vector<Input> &plan) {
    static const char REPORT[] = "the library's JSON report";
    if (!is_utf8(o.output)) refuse_run(o.output + ": " + not_utf8(REPORT));
    if (o.command != "separate") return;
    for (Input &in : plan)
        if (in.error.empty() && !is_utf8(track_name(in.path))) in.error = not_utf8(REPORT);
}

}  // namespace

std::string track_name(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    return name;
}

std::string display_name(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

std::string parent_dir(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool make_dirs(const std::string &dir) {
    if (dir.empty() || is_dir(dir)) return true;
    std::string up = parent_dir(dir);
    if (up != dir && !make_dirs(up)) return false;
    if (mkdir(dir.c_str(), 0755) == 0 || is_dir(dir)) return true;
    if (errno == EEXIST) errno = ENOTDIR;  // a file of that name
    return false;
}

std::vector<std::string> planned_stems(const Options &o) {
    if (o.two_stems) return {"vocals", NO_VOCALS};
    // What the list names, and no more: instrumental alone is the mix alone (the library
    // runs the other, bass and drums models for it, and their files are dropped).
    auto named = [&](const char *stem) {
        return o.stems_json.empty() || o.stems_json.find(std::string("\"") + stem + "\"") != std::string::npos;
    };
    std::vector<std::string> stems;
    for (int s = 0; s < 4; ++s)
        if (named(STEM_NAMES[s])) stems.push_back(STEM_NAMES[s]);
    if (named(STEM_NAMES[4]) || (named(STEM_NAMES[1]) && named(STEM_NAMES[2]) && named(STEM_NAMES[3])))
        stems.push_back(STEM_NAMES[4]);
    return stems;
}

std::vector<Input> plan_run(const Options &o) {
    std::vector<Input> plan;
    const std::string ext = find_format(o.format)->name;
    if (o.command == "mute") {
        Input in;
        in.path = o.inputs[0];
        in.outputs.push_back({o.mode == "vocal" ? STEM_NAMES[4] : STEM_NAMES[0], o.output});
        if (o.keep_stems && o.mode == "vocal") {
            std::string base = join(parent_dir(o.output), track_name(o.output));
            for (int s = 1; s < 4; ++s) in.outputs.push_back({STEM_NAMES[s], base + "_" + STEM_NAMES[s] + "." + ext});
        }
        plan.push_back(in);
    } else {
        std::vector<std::string> stems = planned_stems(o);
        for (Input &in : expand_inputs(o)) {
            for (const std::string &stem : stems) {
                const std::string name = expand(o.name, in.path, stem, ext);
                if (!stays_inside(name))
                    refuse_run(in.path + ": --name makes the output name '" + name +
                               "', which leaves -o; every part of it must name a folder or file inside it");
                in.outputs.push_back({stem, join(o.output, name)});
            }
            plan.push_back(in);
        }
    }
    refuse_unreportable(o, plan);
    refuse_clashes(plan);
    if (o.skip_existing)
        for (Input &in : plan) in.present = in.error.empty() && outputs_present(in);
    return plan;
}
