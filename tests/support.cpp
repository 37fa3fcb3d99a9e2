/*
 * Makes the inputs that the tests need and reads their results back for checking. Model
 * directories and media files are cached under one root: each is built under a temporary name that
 * carries the process id and renamed into place, so a later call finds the finished path and runs
 * nothing. Generated WAV files are rewritten on each call, and scratch directories are emptied.
 * Reading goes through plain byte parsing here or the ffmpeg tool, so a fault in the library's own
 * decoder or writer cannot hide itself.
 */
#include "support.h"
#include "stemforge_internal.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

namespace fixture {

// Single quotes make the shell take everything literally except a quote itself, which closes the
// string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
static std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// A shell ended by a signal gives -1, so callers that compare with 0 count it as a failure.
int sh(const std::string &cmd) {
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

static std::string fixture_root() {
    std::string dir = STEMFORGE_FIXTURE_DIR;
    sh("mkdir -p " + quote(dir));
    return dir;
}

// Makes path once: runs cmd writing into path.tmp.<pid>, then renames, so parallel tests
// never see a half-made fixture.
static void make_once(const std::string &path, const std::string &cmd_with_out) {
    if (exists(path)) return;
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    std::string cmd = cmd_with_out;
    size_t at = cmd.find("{OUT}");
    // The 5 is the length of {OUT}. The command must contain that marker, since replace throws
    // when find returns npos.
    cmd.replace(at, 5, quote(tmp));
    if (sh(cmd + " >/dev/null 2>&1") != 0) {
        sh("rm -rf " + quote(tmp));
        fprintf(stderr, "fixture command failed: %s\n", cmd.c_str());
        abort();
    }
    // A filled directory cannot be renamed over another one. When a parallel process got there
    // first, its result stands and this copy is removed.
    if (rename(tmp.c_str(), path.c_str()) != 0) sh("rm -rf " + quote(tmp));
}

// The characters outside letters, digits and dots become underscores, so "gain:0.1 other=gain:0.2"
// is keyed gain_0.1_other_gain_0.2.
std::string models(const std::string &kinds) {
    std::string key;
    for (char c : kinds) key += isalnum((unsigned char)c) || c == '.' ? c : '_';
    // Named after the generator's contents too, so an edited generator makes new models.
    std::string script = std::string(STEMFORGE_SOURCE_DIR) + "/tests/fixtures/make_models.py";
    std::string dir = fixture_root() + "/models_" + key + "_" +
                      std::to_string(std::hash<std::string>()(read_file(script)) % 1000000007u);
    // The kinds go in unquoted on purpose of the call: the shell splits "identity vocals=failing"
    // into two arguments.
    make_once(dir, std::string(STEMFORGE_PYTHON) + " " + script + " {OUT} " + kinds);
    return dir;
}

// The name alone is the cache key. Changed arguments need a new name, or the file made earlier is
// returned.
std::string media(const std::string &name, const std::string &ffmpeg_args) {
    std::string path = fixture_root() + "/" + name;
    // The name must have a dot, since substr throws on npos.
    std::string ext = name.substr(name.rfind('.'));
    // The temporary name keeps the extension so the tool picks the same muxer.
    std::string tmp_cmd = std::string(STEMFORGE_FFMPEG) + " -nostdin -v error -y " + ffmpeg_args + " {OUT}";
    if (exists(path)) return path;
    std::string tmp = path + ".tmp." + std::to_string(getpid()) + ext;
    std::string cmd = tmp_cmd;
    cmd.replace(cmd.find("{OUT}"), 5, quote(tmp));
    if (sh(cmd + " >/dev/null 2>&1") != 0) {
        fprintf(stderr, "fixture command failed: %s\n", cmd.c_str());
        abort();
    }
    rename(tmp.c_str(), path.c_str());
    return path;
}

// Least significant byte first, as WAV requires: 44100 is 0xAC44 and becomes 44 AC 00 00.
static void put32(std::string &s, uint32_t v) {
    for (int i = 0; i < 4; i++) s += (char)((v >> (8 * i)) & 0xff);
}
static void put16(std::string &s, uint16_t v) {
    s += (char)(v & 0xff);
    s += (char)(v >> 8);
}

std::string wav16(const std::string &name, const std::vector<int16_t> &interleaved) {
    std::string path = fixture_root() + "/" + name;
    std::string data;
    for (int16_t v : interleaved) put16(data, (uint16_t)v);
    std::string f = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 36 more header bytes plus the data, so 4410
    // frames give 36 + 17640 = 17676.
    put32(f, 36 + (uint32_t)data.size());
    f += "WAVEfmt ";
    put32(f, 16);
    put16(f, 1);
    put16(f, 2);
    put32(f, 44100);
    // Bytes per second: each frame is two channels of two bytes.
    put32(f, 44100 * 4);
    put16(f, 4);
    put16(f, 16);
    f += "data";
    put32(f, (uint32_t)data.size());
    f += data;
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename.
    std::ofstream(tmp, std::ios::binary) << f;
    rename(tmp.c_str(), path.c_str());
    return path;
}

std::string scratch(const std::string &name) {
    // One directory per name and process, so that tests running side by side keep apart;
    // those of processes that have ended are removed here, so that runs do not pile up.
    const std::string root = fixture_root() + "/scratch/";
    for (const std::string &entry : list_dir(root)) {
        // The dot is part of the comparison, so "engine" does not match "engine_gain.12".
        if (entry.compare(0, name.size() + 1, name + ".") != 0) continue;
        char *end = nullptr;
        long pid = strtol(entry.c_str() + name.size() + 1, &end, 10);
        // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; a refusal
        // for lack of permission means it still runs, and its directory stays.
        if (*end == '\0' && pid > 0 && kill((pid_t)pid, 0) != 0 && errno == ESRCH) sh("rm -rf " + quote(root + entry));
    }
    std::string dir = root + name + "." + std::to_string(getpid());
    // A second call with the same name in one process empties the directory again.
    sh("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir));
    return dir;
}

std::vector<std::string> all_outputs() {
    std::vector<std::string> names(STEM_NAMES, STEM_NAMES + NUM_STEMS);
    names.push_back(INSTRUMENTAL);
    return names;
}

// A directory that cannot be opened gives an empty list, which lets scratch run before its root
// exists.
std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

static uint32_t get32(const std::string &s, size_t at) {
    // The casts to unsigned bytes stop a negative char from spreading its sign over the higher
    // bytes.
    return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}
static uint16_t get16(const std::string &s, size_t at) { return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8; }

bool read_wav(const std::string &path, Wav *out, std::string *why) {
    auto fail = [&](const char *m) {
        if (why) *why = m;
        return false;
    };
    std::string f = read_file(path);
    if (f.size() < 12 || f.compare(0, 4, "RIFF") || f.compare(8, 4, "WAVE")) return fail("not RIFF/WAVE");
    // Catches a header whose length was not brought up to date after the samples were written.
    if (get32(f, 4) != f.size() - 8) return fail("RIFF size does not match the file");
    bool have_fmt = false;
    for (size_t at = 12; at + 8 <= f.size();) {
        std::string id = f.substr(at, 4);
        uint32_t size = get32(f, at + 4);
        size_t body = at + 8;
        if (body + size > f.size()) return fail("chunk runs past the end");
        if (id == "fmt ") {
            out->format_tag = get16(f, body);
            out->channels = get16(f, body + 2);
            out->rate = (int)get32(f, body + 4);
            out->bits = get16(f, body + 14);
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt) return fail("data before fmt");
            out->samples.resize(size / 2);
            for (size_t i = 0; i < size / 2; i++) out->samples[i] = (int16_t)get16(f, body + 2 * i);
            return true;
        }
        // Chunks start at even offsets, so an odd size has a pad byte: a body at 20 of size 5
        // leads to 26.
        at = body + size + (size & 1);
    }
    return fail("no data chunk");
}

std::vector<float> ffmpeg_decode(const std::string &path) {
    std::string raw = path + ".f32." + std::to_string(getpid());
    sh(std::string(STEMFORGE_FFMPEG) + " -nostdin -v error -y -i " + quote(path) + " -f f32le -ac 2 -ar 44100 " +
       quote(raw));
    std::string bytes = read_file(raw);
    unlink(raw.c_str());
    // Division drops an incomplete last sample, and no output at all gives an empty vector.
    std::vector<float> v(bytes.size() / 4);
    memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

}  // namespace fixture
