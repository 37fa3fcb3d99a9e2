// The routes, on cpp-httplib. Every answer of the API is JSON, errors {"error": "..."} with
// their status; every response carries a self-only Content-Security-Policy and nosniff. Job
// ids are matched as 32 hexadecimal digits and stems by name, so no part of a URL ever
// reaches a path: anything else, traversal included, is 404.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>
#include <yyjson.h>

#include "connections.h"
#include "host.h"
#include "serve.h"
#include "stemforge.h"

namespace {

// Binds the address, starts the job threads through jobs_start and then answers requests until a
// signal stops the server. A request passes check_request first, then one route handler. post_job
// streams the body into a fresh job folder and hands it to the queue with jobs_add, while the read
// handlers work on a JobInfo filled in by jobs_find and send files from that job's folder. Other
// formats and waveforms are made on first request and kept beside the stems, with g_convert_mu
// held meanwhile. Handlers read g_settings without a lock, so it has to be set before listening
// begins.
const Settings *g_settings = nullptr;

struct FileClose {
    void operator()(FILE *f) const {
        // A shared_ptr runs its deleter even on a null pointer, as send_file's does when fopen
        // fails, so the test is needed here.
        if (f) fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileClose>;

// Encodings take a core each: a few at a time, so the separations keep theirs.
constexpr int ENCODINGS_AT_ONCE = 2;
std::mutex g_encodings_mu;
std::condition_variable g_encodings_cv;
int g_encodings = 0;
struct EncodingSlot {
    EncodingSlot() {
        std::unique_lock<std::mutex> lock(g_encodings_mu);
        g_encodings_cv.wait(lock, [] { return g_encodings < ENCODINGS_AT_ONCE; });
        ++g_encodings;
    }
    ~EncodingSlot() {
        {
            std::lock_guard<std::mutex> lock(g_encodings_mu);
            --g_encodings;
        }
        g_encodings_cv.notify_one();
    }
    EncodingSlot(const EncodingSlot &) = delete;
    EncodingSlot &operator=(const EncodingSlot &) = delete;
};

// One writer of a file at a time; other files, of this job or another, are made meanwhile.
std::shared_ptr<std::mutex> file_lock(const std::string &path) {
    static std::mutex mu;
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
    std::shared_ptr<std::mutex> m = locks[path].lock();
    if (!m) locks[path] = m = std::make_shared<std::mutex>();
    return m;
}

bool disk_full(int error) { return error == ENOSPC || error == EDQUOT; }

// Whether the folder's file system has less room than need: a failed write there is taken
// for a full disk (the encoders do not say why they failed).
bool short_of_room(const std::string &dir, uint64_t need) {
    struct statvfs v;
    return statvfs(dir.c_str(), &v) == 0 && (uint64_t)v.f_bavail * v.f_frsize < need;
}

const char *const JOB_ID = "([0-9a-f]{32})";
const char *const FORMATS[] = {"wav", "flac", "mp3"};
// What the page plays: compressed, made once per stem; downloads stay in the format chosen.
const char *const PREVIEW_FORMAT = "mp3";
const char *const ZIP_NAME = "stems.zip";
constexpr int PEAKS = 1000;
const char *const LOADING = "the models are loading; try again in a moment";
const char *const UPLOAD_ROUTE = "/api/jobs";
constexpr uint64_t ROOM_CHECK_BYTES = 4 << 20;  // how often an upload's growth is checked against the disk quota
// A header that a page of another site cannot send without the server's consent; the API's
// POST and DELETE need it (or the token's Authorization, or an upload's X-Filename).
const char *const REQUEST_HEADER = "X-Requested-With";

// ---- JSON answers -----------------------------------------------------------------------------

struct Json {
    // Members are initialised in the order they are declared, and root is created inside doc, so
    // doc has to stay first.
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    Json() { yyjson_mut_doc_set_root(doc, root); }
    ~Json() { yyjson_mut_doc_free(doc); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;

    // Copies the characters into the document, so a temporary string may be passed; the value
    // lives as long as doc does.
    yyjson_mut_val *str(const std::string &s) { return yyjson_mut_strncpy(doc, s.data(), s.size()); }
    yyjson_mut_val *obj() { return yyjson_mut_obj(doc); }
    void put(yyjson_mut_val *o, const std::string &key, yyjson_mut_val *v) { yyjson_mut_obj_add(o, str(key), v); }
    void put(const std::string &key, yyjson_mut_val *v) { put(root, key, v); }
    void put(const std::string &key, const std::string &v) { put(key, str(v)); }
    // JSON has no NaN or infinity, so these become null. job_json relies on it: it passes NAN for
    // a number that is not known.
    void put_number(const std::string &key, double v) {
        put(key, std::isfinite(v) ? yyjson_mut_real(doc, v) : yyjson_mut_null(doc));
    }
    std::string text() const {
        // yyjson returns a malloc'd buffer that the caller frees, or null when writing fails, in
        // which case the answer is an empty object.
        char *t = yyjson_mut_write(doc, 0, nullptr);
        std::string out = t ? t : "{}";
        free(t);
        return out;
    }
};

void answer(httplib::Response &res, int status, const Json &j) {
    res.status = status;
    res.set_content(j.text(), "application/json");
}

// The body set here is also a signal: the server's error handler leaves a response alone once its
// body is not empty, so this message reaches the client unchanged.
void fail(httplib::Response &res, int status, const std::string &message) {
    Json j;
    j.put("error", message);
    answer(res, status, j);
}

// ---- names -----------------------------------------------------------------------------------

std::string percent_decode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A percent sign without two hexadecimal digits after it is kept as it stands: "a%20b"
        // becomes "a b", while "100%" stays "100%".
        if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) && isxdigit((unsigned char)s[i + 2])) {
            out += (char)std::stoi(s.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// An upload's name as the page shows it and downloads are named: the last part of what the
// client sent, without its extension, as UTF-8 without control characters or quotes (bytes that
// are not UTF-8 become '_'), at most 100 bytes. Never a path.
void split_upload_name(const std::string &raw, std::string *name, std::string *ext) {
    std::string base = percent_decode(raw);
    size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    size_t dot = base.rfind('.');
    ext->clear();
    if (dot != std::string::npos && dot > 0) {
        std::string e = base.substr(dot + 1);
        bool plain = !e.empty() && e.size() <= 8;
        for (char &c : e) {
            c = (char)tolower((unsigned char)c);
            plain = plain && isalnum((unsigned char)c);
        }
        if (plain) *ext = e;
        base = base.substr(0, dot);
    }
    const bool utf8 = is_utf8(base);
    name->clear();
    for (size_t i = 0; i < base.size();) {
        unsigned char c = (unsigned char)base[i];
        size_t n = c < 0x80 || !utf8 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        if (name->size() + n > 100) break;
        if (c >= 0x80 && utf8)
            *name += base.substr(i, n);
        else
            *name += isalnum(c) || strchr(" ._-()", (char)c) ? (char)c : '_';
        i += n;
    }
    if (name->empty() || (*name)[0] == '.') *name = "song" + *name;
}

std::string regex_literal(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (strchr(".^$|()[]{}*+?\\", c)) out += '\\';
        out += c;
    }
    return out;
}

bool is_stem(const std::string &s) {
    for (const char *stem : STEM_NAMES)
        if (s == stem) return true;
    return false;
}

bool is_format(const std::string &f) {
    for (const char *name : FORMATS)
        if (f == name) return true;
    return false;
}

std::string size_text(uint64_t bytes) {
    // A unit is used when it divides the size exactly, so the text is never rounded: 1610612736
    // bytes is one and a half GB and prints as "1536 MB", and 1025 prints as "1025 bytes".
    if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GB";
    if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    if (bytes >= (1ull << 10) && bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + " kB";
    return std::to_string(bytes) + " bytes";
}

std::string too_large() { return "the upload is larger than " + size_text(g_settings->max_upload); }

std::string job_url(const std::string &id) { return std::string(UPLOAD_ROUTE) + "/" + id; }

// A download's name (RFC 6266): the UTF-8 name percent-encoded, and an ASCII one beside it for
// older clients, each character beyond ASCII shown as '_'.
std::string content_disposition(const std::string &file) {
    std::string ascii, encoded;
    for (unsigned char c : file) {
        if (c < 0x80)
            ascii += c == '"' || c == '\\' ? '_' : (char)c;
        else if (c >= 0xc0)
            ascii += '_';  // a character's first byte; its others add nothing
        if (isalnum(c) || strchr("-._~", (char)c)) {
            encoded += (char)c;
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

// ---- job answers ---------------------------------------------------------------------------

std::string job_json(const JobInfo &j) {
    Json out;
    out.put("id", j.id);
    out.put("name", j.name);
    out.put("status", j.status);
    out.put_number("progress", j.progress);
    out.put_number("eta_s", j.eta_s >= 0 ? j.eta_s : NAN);
    out.put("error", j.status == "failed" ? out.str(j.error) : yyjson_mut_null(out.doc));
    out.put_number("duration_s", j.duration_s >= 0 ? j.duration_s : NAN);
    yyjson_mut_val *stems = out.obj(), *mixes = out.obj();
    for (const std::string &s : j.stems) out.put(stems, s, out.str(job_url(j.id) + "/" + s + ".wav"));
    for (const char *mix : {MIX_KARAOKE, MIX_ACAPELLA})
        for (const std::string &s : j.stems)
            if (s == mix_stem(mix)) out.put(mixes, mix, out.str(job_url(j.id) + "/" + mix + ".wav"));
    yyjson_mut_val *previews = out.obj();
    for (const std::string &s : j.stems) out.put(previews, s, out.str(job_url(j.id) + "/" + s + "." + PREVIEW_FORMAT));
    out.put("stems", stems);
    out.put("mixes", mixes);
    out.put("previews", previews);
    out.put("zip", out.str(job_url(j.id) + "/" + ZIP_NAME));
    out.put("queue_position",
            j.queue_position > 0 ? yyjson_mut_int(out.doc, j.queue_position) : yyjson_mut_null(out.doc));
    return out.text();
}

// On false the error is already in res, so the caller just returns. A failed job gets the 409 as
// well, since its status is not "done".
bool find_done(httplib::Response &res, const std::string &id, JobInfo *j) {
    if (!jobs_find(id, j)) {
        fail(res, 404, "no such job");
        return false;
    }
    if (j->status != "done") {
        fail(res, 409, "the job is " + j->status + "; its stems come when it is done");
        return false;
    }
    return true;
}

// The answer to a file that could not be made: a full disk says so; no message names a path here.
struct Failure {
    int status = 0;
    std::string message;
};

// The encoders running, stopped with the server.
std::mutex g_encoders_mu;
std::set<pid_t> g_encoders;

void stop_encoders() {
    std::lock_guard<std::mutex> lock(g_encoders_mu);
    for (pid_t pid : g_encoders) kill(pid, SIGKILL);
}

// Writes path from the WAV stem, through a temporary name, unless it is there. The ffmpeg
// program encodes it, reading the stem as it goes: the server never holds a stem in memory.
Failure ensure_encoded(const std::string &wav, const std::string &path, const Format &f, const std::string &stem) {
    std::shared_ptr<std::mutex> mu = file_lock(path);
    std::lock_guard<std::mutex> lock(*mu);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return {};
    const std::string cannot = std::string("cannot make the ") + f.name + " file of " + stem;
    if (g_settings->ffmpeg.empty()) return {500, cannot + ": this server has no ffmpeg program"};
    EncodingSlot slot;
    std::string part = path + ".part";
    std::vector<std::string> args = {
        g_settings->ffmpeg, "-nostdin", "-hide_banner", "-loglevel",     "error", "-y",     "-i", wav,
        "-map_metadata",    "-1",       "-metadata",    "title=" + stem, "-c:a",  f.encoder};
    if (f.lossy) args.insert(args.end(), {"-b:a", std::to_string(DEFAULT_BITRATE_KBPS) + "k"});
    args.insert(args.end(), {"-f", f.muxer, part});
    // Its messages come through a pipe, not a file beside the stem: a full disk would lose
    // them, and ffmpeg can end with status 0 after a failed write, saying so only there.
    std::string messages;
    int status = -1, pipe_fd[2];
    if (pipe2(pipe_fd, O_CLOEXEC) == 0) {
        pid_t pid = spawn_child(args, pipe_fd[1], "");
        close(pipe_fd[1]);
        if (pid > 0) {
            {
                std::lock_guard<std::mutex> lock(g_encoders_mu);
                g_encoders.insert(pid);
            }
            char buf[4096];
            ssize_t n;
            while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0 && messages.size() < 65536) messages.append(buf, (size_t)n);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            std::lock_guard<std::mutex> lock(g_encoders_mu);
            g_encoders.erase(pid);
        }
        close(pipe_fd[0]);
    }
    bool ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && messages.empty() &&
              stat(part.c_str(), &st) == 0 && st.st_size > 0 && rename(part.c_str(), path.c_str()) == 0;
    if (ok) return {};
    unlink(part.c_str());
    if (stat(wav.c_str(), &st) == 0 && short_of_room(parent_dir(path), (uint64_t)st.st_size)) return {507, DISK_FULL};
    return {500, cannot};
}

// The samples of a stem (16-bit stereo PCM at 44,100 Hz, as the library writes it) in blocks:
// take(samples, frames) for each, after total(frames in all). Returns "" or an error text.
std::string read_wav_blocks(const std::string &path, const std::function<void(uint64_t)> &total,
                            const std::function<void(const int16_t *, size_t)> &take) {
    const std::string bad = "the stem is not the WAV file it should be";
    File f(fopen(path.c_str(), "rb"));
    if (!f) return "cannot read the stem";
    auto u32 = [](const unsigned char *p) {
        return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    };
    unsigned char head[12], chunk[8], fmt[16];
    if (fread(head, 1, 12, f.get()) != 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0)
        return bad;
    bool have_fmt = false;
    for (;;) {
        if (fread(chunk, 1, 8, f.get()) != 8) return bad;
        uint32_t size = u32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            if (fread(fmt, 1, 16, f.get()) != 16) return bad;
            // PCM (or the extensible form), two channels, 16 bits
            have_fmt = (fmt[0] == 1 || fmt[0] == 0xfe) && fmt[2] == 2 && fmt[14] == 16;
            if (!have_fmt) return bad;
            if (fseeko(f.get(), (off_t)(size - 16 + (size & 1)), SEEK_CUR) != 0) return bad;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (!have_fmt) return bad;
            struct stat st;
            uint64_t left = fstat(fileno(f.get()), &st) == 0 ? (uint64_t)st.st_size - (uint64_t)ftello(f.get()) : 0;
            uint64_t frames = std::min<uint64_t>(size, left) / 4;
            total(frames);
            std::vector<int16_t> block(2 * 65536);
            while (frames > 0) {
                size_t want = (size_t)std::min<uint64_t>(frames, 65536);
                if (fread(block.data(), 4, want, f.get()) != want) return bad;
                take(block.data(), want);  // little-endian samples, as this machine's
                frames -= want;
            }
            return "";
        } else if (fseeko(f.get(), (off_t)size + (size & 1), SEEK_CUR) != 0) {
            return bad;
        }
    }
}

Failure ensure_peaks(const std::string &wav, const std::string &path) {
    std::shared_ptr<std::mutex> mu = file_lock(path);
    std::lock_guard<std::mutex> lock(*mu);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return {};
    std::vector<int> peaks(PEAKS, 0);
    uint64_t frames = 0, at = 0, end = 0;
    int bucket = 0;
    std::string err = read_wav_blocks(
        wav,
        [&](uint64_t n) {
            frames = n;
            end = frames / PEAKS;
        },
        [&](const int16_t *samples, size_t n) {
            for (size_t i = 0; i < n; ++i, ++at) {
                while (bucket < PEAKS - 1 && at >= end) end = frames * (uint64_t)(++bucket + 1) / PEAKS;
                int peak = std::max(std::abs((int)samples[2 * i]), std::abs((int)samples[2 * i + 1]));
                peaks[bucket] = std::max(peaks[bucket], peak);
            }
        });
    if (!err.empty()) return {500, err};
    std::string text = "{\"peaks\":[";
    for (int b = 0; b < PEAKS; ++b) {
        char num[16];
        snprintf(num, sizeof num, "%s%.3f", b ? "," : "", peaks[b] / 32768.0);
        text += num;
    }
    text += "]}";
    std::string part = path + ".part";
    File f(fopen(part.c_str(), "wb"));
    bool ok = f && fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    int error = ok ? 0 : errno;
    if (f && fclose(f.release()) != 0) ok = false, error = errno;
    if (ok && rename(part.c_str(), path.c_str()) != 0) ok = false, error = errno;
    if (ok) return {};
    unlink(part.c_str());
    return disk_full(error) ? Failure{507, DISK_FULL} : Failure{500, "cannot write the waveform"};
}

// A file as the body, read as it is sent, or the one byte range asked for (players seek with
// them). Ranges are worked out here: the library's own handling misreads ranges past the end.
bool send_file(const httplib::Request &req, httplib::Response &res, const std::string &path, const char *type) {
    // The content provider below runs after this function has returned and keeps a copy of the
    // pointer, so the file stays open until the response is done with it.
    std::shared_ptr<FILE> f(fopen(path.c_str(), "rb"), FileClose());
    if (!f) return false;
    struct stat st;
    // The size is taken from the open file, not from the path, so it belongs to the same file that
    // is read even if the path changes meanwhile.
    if (fstat(fileno(f.get()), &st) != 0) return false;
    const uint64_t size = (uint64_t)st.st_size;
    uint64_t from = 0, length = size;
    res.set_header("Accept-Ranges", "bytes");
    if (req.ranges.size() == 1) {
        // The library gives a missing bound as -1: "bytes=500-" arrives as (500, -1) and
        // "bytes=-200" as (-1, 200).
        int64_t first = req.ranges[0].first, last = req.ranges[0].second;
        if (first < 0) {  // the last bytes
            // For a file of 1000 bytes, the last 200 start at 800. Asking for as many bytes as the
            // file has, or more, starts at 0, and asking for none starts at 1000, which is refused
            // below.
            from = last >= 0 && (uint64_t)last < size ? size - (uint64_t)last : 0;
            length = size - from;
        } else {
            from = (uint64_t)first;
            // end is one past the last byte and is held to the size: "bytes=900-5000" of 1000
            // bytes gives end 1000 and length 100.
            uint64_t end = last < 0 || (uint64_t)last >= size ? size : (uint64_t)last + 1;
            // The values are unsigned, so a start beyond the end must not be subtracted; length 0
            // leads to the 416 below.
            length = end > from ? end - from : 0;
        }
        // Answered here, so the library must not apply the range a second time.
        const_cast<httplib::Request &>(req).ranges.clear();
        // An empty file lands here for a single range, since from can't be below a size of 0.
        if (from >= size || length == 0) {
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            fail(res, 416, "range not satisfiable");
            return true;
        }
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(from + length - 1) +
                                            "/" + std::to_string(size));
    } else {
        const_cast<httplib::Request &>(req).ranges.clear();  // several ranges: the whole file
        res.status = 200;
    }
    res.set_content_provider((size_t)length, type, [f, from](size_t offset, size_t want, httplib::DataSink &sink) {
        char buf[65536];
        // offset counts from the start of the body, not of the file, so the start of the range is
        // added. Seeking each time lets a short chunk be followed by a call with the next offset.
        if (fseeko(f.get(), (off_t)(from + offset), SEEK_SET) != 0) return false;
        size_t n = fread(buf, 1, std::min(want, sizeof buf), f.get());
        // Nothing read means the file ended before the promised length; false breaks off the
        // transfer, since the headers are already out.
        if (n == 0) return false;
        sink.write(buf, n);
        return true;
    });
    return true;
}

const char *media_type(const std::string &format) {
    if (format == "wav") return "audio/wav";
    if (format == "flac") return "audio/flac";
    return "audio/mpeg";
}

// ---- the upload ------------------------------------------------------------------------------

// Refused before the body is read: the connection closes, so the body is never taken for
// the next request.
void refuse_unread(httplib::Response &res, int status, const std::string &message) {
    res.set_header("Connection", "close");
    GuardedServer::close_after_this();
    fail(res, status, message);
}

void post_job(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &read) {
    const uint64_t limit = g_settings->max_upload, form_slack = req.is_multipart_form_data() ? 65536 : 0;
    std::string length = req.get_header_value("Content-Length");
    const uint64_t announced = length.empty() ? 0 : strtoull(length.c_str(), nullptr, 10);
    if (announced > limit + form_slack) return refuse_unread(res, 413, too_large());
    // A refusal that a client may meet in good faith (loading, a full queue, no room) comes
    // after the body, read and dropped (it is within the limit): a client still sending would
    // otherwise see its connection reset instead of the answer and its Retry-After.
    auto refuse = [&](int status, const std::string &message, const char *retry_after) {
        uint64_t dropped = 0;
        auto drop = [&](const char *, size_t n) { return (dropped += n) <= limit + form_slack; };
        bool whole = req.is_multipart_form_data() ? read([](const httplib::MultipartFormData &) { return true; }, drop)
                                                  : read(drop);
        if (!whole) {
            res.set_header("Connection", "close");
            GuardedServer::close_after_this();
        }
        if (retry_after) res.set_header("Retry-After", retry_after);
        fail(res, status, message);
    };
    std::string loading;
    Readiness r = jobs_readiness(&loading);
    if (r != Readiness::READY) return refuse(503, r == Readiness::LOADING ? LOADING : loading, "5");
    if (!jobs_reserve()) return refuse(429, "the queue is full; try again later", "10");
    if (!jobs_make_room(announced)) {
        jobs_release();
        return refuse(507, DISK_FULL, "60");
    }
    std::string id, dir = jobs_new_folder(&id);
    if (dir.empty()) {
        jobs_release();
        return refuse(500, std::string("cannot make a job folder: ") + strerror(errno), nullptr);
    }
    std::string raw_name = req.get_header_value("X-Filename");
    std::string part = dir + "/upload.part";
    File out(fopen(part.c_str(), "wb"));
    uint64_t size = 0, checked = 0;
    int write_error = out ? 0 : errno;
    bool too_big = false, no_room = false, in_file = !req.is_multipart_form_data();
    auto take = [&](const char *data, size_t n) {
        if (!in_file) return true;
        size += n;
        if (size > limit) {
            too_big = true;
            return false;  // stops reading: the rest is never received
        }
        // Once the disk is full the rest is read and dropped (it is within the limit), so that
        // the client reads the answer instead of a reset connection.
        if (no_room || write_error) return true;
        if (size - checked >= ROOM_CHECK_BYTES) {  // a body of no announced length counts as it comes
            checked = size;
            no_room = !jobs_make_room(0);
        }
        if (!no_room && out && fwrite(data, 1, n, out.get()) != n) write_error = errno ? errno : EIO;
        return true;
    };
    bool complete;
    if (req.is_multipart_form_data()) {
        bool seen_file = false;
        complete = read(
            [&](const httplib::MultipartFormData &field) {
                in_file = !seen_file && !field.filename.empty();
                if (in_file) {
                    seen_file = true;
                    raw_name = field.filename;
                }
                return true;
            },
            take);
    } else {
        complete = read(take);
    }
    if (out && fclose(out.release()) != 0 && !write_error) write_error = errno ? errno : EIO;

    std::string name, ext, error;
    int status = 0;
    double duration = -1;
    if (too_big) {
        status = 413, error = too_large();
    } else if (no_room || disk_full(write_error)) {
        status = 507, error = DISK_FULL;
    } else if (write_error) {
        status = 500, error = "cannot store the upload";
    } else if (!complete) {
        status = 400, error = "the upload was cut off";
    } else if (size == 0) {
        status = 400, error = "the upload is empty";
    } else {
        split_upload_name(raw_name.empty() ? "song" : raw_name, &name, &ext);
        std::string input = dir + "/input" + (ext.empty() ? "" : "." + ext);
        if (rename(part.c_str(), input.c_str()) != 0) {
            status = 500, error = "cannot store the upload";
        } else if (!(error = probe_media(input, &duration)).empty()) {
            status = 415;
            error = replace_all(error, input, upload_file_name(input, name));
        } else if (duration > g_settings->max_duration_s) {
            status = 413;
            error = "the song is " + clock_text(duration) + " long; this server takes songs of up to " +
                    clock_text(g_settings->max_duration_s);
        } else if (!jobs_make_room(job_bytes(duration))) {
            status = 507, error = DISK_FULL;
        } else {
            jobs_add(id, name, input, duration);
            Json j;
            j.put("id", id);
            j.put("url", job_url(id));
            res.set_header("Location", job_url(id));
            return answer(res, 202, j);
        }
    }
    jobs_remove_folder(dir);
    jobs_release();
    if (status == 413 || status == 507) {
        res.set_header("Connection", "close");
        GuardedServer::close_after_this();
    }
    if (status == 507) res.set_header("Retry-After", "60");
    fail(res, status, error);
}

// ---- the rest of the API ---------------------------------------------------------------------

void get_job(const httplib::Request &req, httplib::Response &res) {
    JobInfo j;
    if (!jobs_find(req.matches[1], &j)) return fail(res, 404, "no such job");
    res.set_content(job_json(j), "application/json");
}

// Read with no body (check_request refuses one): the content reader is never called.
void delete_job(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &) {
    if (!jobs_delete(req.matches[1])) return fail(res, 404, "no such job");
    res.status = 204;
}

void get_stem(const httplib::Request &req, httplib::Response &res) {
    std::string id = req.matches[1], stem = req.matches[2], format = req.matches[3];
    const char *mix = mix_stem(stem);
    std::string file_stem = mix ? mix : stem;
    if (!is_stem(file_stem) || !is_format(format)) return fail(res, 404, "no such stem");
    JobInfo j;
    if (!find_done(res, id, &j)) return;
    if (std::find(j.stems.begin(), j.stems.end(), file_stem) == j.stems.end()) return fail(res, 404, "no such stem");
    std::string wav = j.dir + "/stems/" + file_stem + ".wav", path = j.dir + "/stems/" + file_stem + "." + format;
    if (format != "wav") {
        Failure e = ensure_encoded(wav, path, *find_format(format), file_stem);
        if (e.status) return fail(res, e.status, e.message);
    }
    if (!send_file(req, res, path, media_type(format))) return fail(res, 404, "no such stem");
    if (req.has_param("download"))
        res.set_header("Content-Disposition", content_disposition(j.name + "_" + stem + "." + format));
}

// The chosen stems (?stems=vocals,drums, all when not given) in the chosen format
// (?format=flac, WAV when not given) as one ZIP file.
void get_zip(const httplib::Request &req, httplib::Response &res) {
    JobInfo j;
    if (!find_done(res, req.matches[1], &j)) return;
    std::string format = req.has_param("format") ? req.get_param_value("format") : FORMATS[0];
    if (!is_format(format)) return fail(res, 404, "no such format");
    std::vector<std::string> chosen;
    std::string list = req.get_param_value("stems");
    for (size_t at = 0; req.has_param("stems") && at <= list.size();) {
        size_t end = std::min(list.find(',', at), list.size());
        std::string stem = list.substr(at, end - at);
        if (std::find(j.stems.begin(), j.stems.end(), stem) == j.stems.end()) return fail(res, 404, "no such stem");
        chosen.push_back(stem);
        at = end + 1;
    }
    std::vector<ZipFile> files;
    for (const std::string &stem : j.stems) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), stem) == chosen.end()) continue;
        std::string wav = j.dir + "/stems/" + stem + ".wav", path = j.dir + "/stems/" + stem + "." + format;
        if (format != "wav") {
            Failure e = ensure_encoded(wav, path, *find_format(format), stem);
            if (e.status) return fail(res, e.status, e.message);
        }
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return fail(res, 404, "no such stem");
        files.push_back({j.name + "_" + stem + "." + format, path, (uint64_t)st.st_size});
    }
    uint64_t size = zip_size(files);
    if (size == 0) return fail(res, 413, "these stems are too large for one ZIP file; download them one by one");
    const_cast<httplib::Request &>(req).ranges.clear();  // the archive is made as it is sent: no ranges
    std::shared_ptr<ZipWriter> z = zip_writer(files);
    res.set_content_provider((size_t)size, "application/zip", [z](size_t, size_t, httplib::DataSink &sink) {
        bool failed = false;
        std::string bytes = zip_next(*z, &failed);
        return !failed && !bytes.empty() && sink.write(bytes.data(), bytes.size());
    });
    res.set_header("Content-Disposition", content_disposition(j.name + "_stems.zip"));
}

void get_peaks(const httplib::Request &req, httplib::Response &res) {
    std::string id = req.matches[1], stem = req.matches[2];
    JobInfo j;
    if (!find_done(res, id, &j)) return;
    if (std::find(j.stems.begin(), j.stems.end(), stem) == j.stems.end()) return fail(res, 404, "no such stem");
    std::string path = j.dir + "/stems/" + stem + ".peaks.json";
    Failure e = ensure_peaks(j.dir + "/stems/" + stem + ".wav", path);
    if (e.status) return fail(res, e.status, e.message);
    send_file(req, res, path, "application/json");
}

void get_health(const httplib::Request &, httplib::Response &res) {
    std::string message;
    Readiness r = jobs_readiness(&message);
    Json j;
    j.put("status", r == Readiness::READY ? "ready" : r == Readiness::LOADING ? "loading" : "failed");
    if (r != Readiness::READY) j.put("error", r == Readiness::LOADING ? LOADING : message);
    j.put("version", stemforge_version());
    j.put_number("max_upload", (double)g_settings->max_upload);
    j.put_number("max_duration_s", g_settings->max_duration_s);
    answer(res, r == Readiness::READY ? 200 : 503, j);
}

std::string status_text(int status) {
    switch (status) {
    case 400: return "malformed request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 411: return "the request needs a Content-Length";
    case 413: return too_large();
    case 416: return "range not satisfiable";
    default: return "request failed with status " + std::to_string(status);
    }
}

// ---- safety ------------------------------------------------------------------------------------

bool same_text(const std::string &a, const std::string &b) {  // in time independent of where they differ
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // The loop's length depends on the presented text alone. The modulo keeps the index within b
    // when b is shorter, and an empty b reads its terminating zero.
    for (size_t i = 0; i < a.size(); ++i) diff |= (unsigned char)(a[i] ^ b[i % (b.size() ? b.size() : 1)]);
    // An empty expected text matches nothing, not even another empty one.
    return diff == 0 && !b.empty();
}

// The bearer token from the Authorization header, or the page's cookie (audio elements send
// no headers of their own).
std::string presented_token(const httplib::Request &req) {
    std::string auth = req.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    // A bearer header wins even when its token is wrong: the cookie is then not looked at. Another
    // scheme falls through to the cookie.
    if (auth.compare(0, bearer.size(), bearer) == 0) return auth.substr(bearer.size());
    std::string cookies = req.get_header_value("Cookie");
    const std::string key = "stemforge_token=";
    // The character before the match has to be a separator, so "my_stemforge_token=x" is passed
    // over and the search goes on behind it.
    for (size_t at = 0; (at = cookies.find(key, at)) != std::string::npos; at += key.size())
        if (at == 0 || cookies[at - 1] == ' ' || cookies[at - 1] == ';') {
            size_t from = at + key.size(), end = cookies.find(';', from);
            // The value runs to the next semicolon or to the end, and is decoded: "a=1;
            // stemforge_token=x%2By" gives "x+y".
            return percent_decode(cookies.substr(from, end == std::string::npos ? std::string::npos : end - from));
        }
    return "";
}

std::string lower(std::string text) {
    for (char &c : text) c = (char)tolower((unsigned char)c);
    return text;
}

bool is_ip_literal(const std::string &name) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The name in the Host header, against DNS rebinding: the listening address, a loopback name
// when listening on loopback, any address when listening on all of them, or an --allow-host.
bool host_allowed(const httplib::Request &req) {
    if (!req.has_header("Host")) return true;  // HTTP/1.0: there is no name to rebind
    std::string host = lower(req.get_header_value("Host")), name;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        name = close == std::string::npos ? "" : host.substr(1, close - 1);
    } else {
        name = host.substr(0, host.find(':'));
    }
    const std::string listening = lower(g_settings->host);
    if (name.empty()) return false;
    if (name == listening || (is_loopback(listening) && is_loopback(name))) return true;
    if ((listening == "0.0.0.0" || listening == "::") && is_ip_literal(name)) return true;
    for (const std::string &allowed : g_settings->allow_hosts)
        if (name == allowed) return true;
    return false;
}

// A request's Origin, when it has one, is this server as the request reached it (behind a
// proxy that speaks HTTPS, with that scheme), or one of the names of --allow-host.
bool own_origin(const httplib::Request &req) {
    if (!req.has_header("Origin")) return true;  // not sent by a page
    const std::string origin = lower(req.get_header_value("Origin"));
    size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return false;  // "null" among them: a sandboxed or local page
    const std::string rest = origin.substr(scheme + 3), kind = origin.substr(0, scheme);
    if (kind != "http" && kind != "https") return false;
    if (rest == lower(req.get_header_value("Host"))) return true;
    const std::string name = rest.substr(0, rest.find(':'));
    return std::find(g_settings->allow_hosts.begin(), g_settings->allow_hosts.end(), name) !=
           g_settings->allow_hosts.end();
}

bool all_digits(const std::string &s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Before any route, and before any body is read: the framing, the name the server is reached
// by, the token, bodies where none is taken, and requests from other sites.
httplib::Server::HandlerResponse check_request(const httplib::Request &req, httplib::Response &res) {
    auto refuse = [&](int status, const std::string &message) {
        refuse_unread(res, status, message);
        return httplib::Server::HandlerResponse::Handled;
    };
    const size_t lengths = req.get_header_value_count("Content-Length");
    const std::string length = req.get_header_value("Content-Length");
    for (size_t i = 1; i < lengths; ++i)
        if (req.get_header_value("Content-Length", i) != length)
            return refuse(400, "the request has two different Content-Length headers");
    if (lengths && !all_digits(length)) return refuse(400, "the request's Content-Length is not a number of bytes");
    const size_t encodings = req.get_header_value_count("Transfer-Encoding");
    if (encodings && lengths) return refuse(400, "the request has both Transfer-Encoding and Content-Length");
    if (encodings > 1 || (encodings && lower(req.get_header_value("Transfer-Encoding")) != "chunked"))
        return refuse(400, "the request's Transfer-Encoding is not chunked");
    if (!host_allowed(req))
        return refuse(421, "this server does not answer to that host name (it can be allowed with --allow-host)");

    const bool api = req.path.compare(0, 5, "/api/") == 0;
    if (!g_settings->token.empty() && api && !same_text(presented_token(req), g_settings->token)) {
        res.set_header("WWW-Authenticate", "Bearer");
        return refuse(401, "this server needs its token (Authorization: Bearer TOKEN)");
    }
    const std::string coding = lower(req.get_header_value("Content-Encoding"));
    if (!coding.empty() && coding != "identity") return refuse(415, "request bodies must not be compressed");
    const bool upload = req.method == "POST" && req.path == UPLOAD_ROUTE;
    const bool body = encodings || (lengths && strtoull(length.c_str(), nullptr, 10) > 0);
    if (!upload && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH"))
        return refuse(404, status_text(404));  // no such route: its body is never read
    if (!upload && body) return refuse(413, "this request takes no body");
    if (upload && !lengths && !encodings) return refuse(411, "the upload needs a Content-Length");

    if (req.method == "POST" || req.method == "DELETE") {
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        if (!own_origin(req) || site == "cross-site" || site == "same-site")
            return refuse(403, "requests from pages of other sites are refused");
        if (api && !req.has_header(REQUEST_HEADER) && !req.has_header("Authorization") &&
            !(upload && req.has_header("X-Filename")))
            return refuse(403, std::string("this request needs the header ") + REQUEST_HEADER +
                                   " (any value), which pages of other sites cannot send");
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// Suffixes with their types; a page file that matches none of them is sent as HTML.
const std::pair<const char *, const char *> PAGE_TYPES[] = {
    {".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"}};

void get_page_file(const httplib::Request &req, httplib::Response &res) {
    std::string path = req.path == "/" ? "/index.html" : req.path;
    // The table ends with an entry whose path is null. A request is compared with the whole stored
    // path, so nothing outside the table can be named.
    for (const PageFile *f = PAGE_FILES; f->path; ++f)
        if (path == f->path) {
            const char *type = "text/html; charset=utf-8";
            for (const auto &t : PAGE_TYPES)
                if (path.size() > strlen(t.first) &&
                    path.compare(path.size() - strlen(t.first), std::string::npos, t.first) == 0)
                    type = t.second;
            res.set_content(reinterpret_cast<const char *>(f->data), f->size, type);
            return;
        }
    fail(res, 404, "not found");
}

}  // namespace

int serve_http(const Settings &s) {
    g_settings = &s;
    GuardedServer server;
    server.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; media-src 'self' blob:; object-src 'none'; base-uri 'none'; "
         "frame-ancestors 'none'; form-action 'self'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    // Above the limit the body is never read into memory; the upload route also stops at it.
    server.set_payload_max_length((size_t)s.max_upload + 65536);
    server.set_pre_routing_handler(check_request);
    // Address reuse for a quick restart, but not the library's port sharing: a second server
    // on the same port must fail, not take half of the connections.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        fail(res, res.status, status_text(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler(
        [](const httplib::Request &, httplib::Response &res, std::exception_ptr) { fail(res, 500, "internal error"); });

    const std::string job = std::string("/api/jobs/") + JOB_ID;
    server.Get("/api/health", get_health);
    server.Post(UPLOAD_ROUTE, post_job);
    server.Get(job, get_job);
    server.Delete(job, httplib::Server::HandlerWithContentReader(delete_job));
    server.Get(job + "/" + regex_literal(ZIP_NAME), get_zip);  // before the stems, whose pattern it fits
    server.Get(job + "/([a-z_]+)\\.([a-z0-9]+)", get_stem);
    server.Get(job + "/([a-z_]+)/peaks", get_peaks);
    server.Get("/|/[a-z]+\\.(html|js|css|svg)", get_page_file);

    int port = s.port;
    if (port == 0) {
        port = server.bind_to_any_port(s.host);
        if (port < 0) {
            fprintf(stderr, "stemforge-serve: cannot listen on %s (not an address of this machine)\n", s.host.c_str());
            return EXIT_FAILED;
        }
    } else if (!server.bind_to_port(s.host, port)) {
        fprintf(stderr, "stemforge-serve: cannot listen on %s port %d (in use, or not an address of this machine)\n",
                s.host.c_str(), port);
        return EXIT_FAILED;
    }
    server.widen_backlog();
    // The jobs start once the address is ours: a refused start touches no data folder.
    std::string err = jobs_start(s);
    if (!err.empty()) {
        fprintf(stderr, "stemforge-serve: %s\n", err.c_str());
        return EXIT_FAILED;
    }
    bool v6 = s.host.find(':') != std::string::npos;
    printf("stemforge-serve: listening on http://%s%s%s:%d/ (jobs in %s)\n", v6 ? "[" : "", s.host.c_str(),
           v6 ? "]" : "", port, s.data.c_str());
    fflush(stdout);
    // SIGINT and SIGTERM, blocked in every thread, end the server here.
    std::thread stopper([&server] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int sig = 0;
        sigwait(&set, &sig);
        server.stop_all();
        stop_encoders();
    });
    bool ok = server.listen_after_bind();
    if (stopper.joinable()) {
        pthread_kill(stopper.native_handle(), SIGTERM);  // when listening failed: ends the wait
        stopper.join();
    }
    return ok ? EXIT_OK : EXIT_FAILED;
}
