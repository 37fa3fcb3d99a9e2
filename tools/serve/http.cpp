// The routes, on cpp-httplib. Every answer of the API is JSON, errors {"error": "..."} with
// their status; every response carries a self-only Content-Security-Policy and nosniff. Job
// ids are matched as 32 hexadecimal digits and stems by name, so no part of a URL ever
// reaches a path: anything else, traversal included, is 404.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <yyjson.h>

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
std::mutex g_convert_mu;  // one encoding or waveform at a time: memory stays bounded

// The parentheses make the id capture 1 in each route built from this, so a stem is capture 2 and
// a format capture 3. Another group placed before it would shift the indexes the handlers use.
const char *const JOB_ID = "([0-9a-f]{32})";
// media_type names wav and flac and takes the rest as mp3, so a format added here needs its own
// line there too.
const char *const FORMATS[] = {"wav", "flac", "mp3"};
constexpr int PEAKS = 1000;
const char *const LOADING = "the models are loading; try again in a moment";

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
// client sent, without its extension, in characters safe in a header. Never a path.
void split_upload_name(const std::string &raw, std::string *name, std::string *ext) {
    // Decoding comes before the cut, so an encoded separator counts as one too.
    // "music%2FMy%20Song.MP3" becomes "music/My Song.MP3", then "My Song.MP3", and ends as name
    // "My Song" and extension "mp3".
    std::string base = percent_decode(raw);
    size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    size_t dot = base.rfind('.');
    ext->clear();
    // A dot in first place starts no extension: ".mp3" keeps its whole text as the name and leaves
    // ext empty.
    if (dot != std::string::npos && dot > 0) {
        std::string e = base.substr(dot + 1);
        // An extension that is empty, longer than 8 characters or not alphanumeric is dropped, yet
        // still cut from the name: "take.a b" gives "take" and no extension.
        bool plain = !e.empty() && e.size() <= 8;
        for (char &c : e) {
            c = (char)tolower((unsigned char)c);
            plain = plain && isalnum((unsigned char)c);
        }
        if (plain) *ext = e;
        base = base.substr(0, dot);
    }
    name->clear();
    // Goes byte by byte and stops adding at 100 bytes. In the C locale a letter of two UTF-8 bytes
    // turns into two underscores.
    for (char c : base)
        if (name->size() < 100) *name += isalnum((unsigned char)c) || strchr(" ._-()", c) ? c : '_';
    // Keeps the name from being empty or starting with a dot: ".mp3" becomes "song.mp3".
    if (name->empty() || (*name)[0] == '.') *name = "song" + *name;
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

std::string job_url(const std::string &id) { return "/api/jobs/" + id; }

// ---- job answers ---------------------------------------------------------------------------

std::string job_json(const JobInfo &j) {
    Json out;
    out.put("id", j.id);
    out.put("name", j.name);
    out.put("status", j.status);
    out.put_number("progress", j.progress);
    // A negative figure means not known, here and for the duration below, and goes out as null.
    out.put_number("eta_s", j.eta_s >= 0 ? j.eta_s : NAN);
    out.put("error", j.status == "failed" ? out.str(j.error) : yyjson_mut_null(out.doc));
    out.put_number("duration_s", j.duration_s >= 0 ? j.duration_s : NAN);
    yyjson_mut_val *stems = out.obj(), *mixes = out.obj();
    for (const std::string &s : j.stems) out.put(stems, s, out.str(job_url(j.id) + "/" + s + ".wav"));
    // A mix is an alias for one stem's file, so it is listed when the job has that stem. Its URL
    // keeps the mix's own name, which get_stem maps back.
    for (const char *mix : {MIX_KARAOKE, MIX_ACAPELLA})
        for (const std::string &s : j.stems)
            if (s == mix_stem(mix)) out.put(mixes, mix, out.str(job_url(j.id) + "/" + mix + ".wav"));
    out.put("stems", stems);
    out.put("mixes", mixes);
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

// Writes path from the WAV stem, through a temporary name, unless it is there.
std::string ensure_encoded(const std::string &wav, const std::string &path, const Format &f, const std::string &title) {
    // Held from the existence check to the rename, so a second request for the same file waits and
    // then finds it instead of encoding it again.
    std::lock_guard<std::mutex> lock(g_convert_mu);
    struct stat st;
    // A file under its final name is complete, because it gets there by the rename at the end.
    if (stat(path.c_str(), &st) == 0) return "";
    Pcm16 pcm;
    std::string err = read_wav16(wav, &pcm);
    if (err.empty()) err = check_encoder(f);
    std::string part = path + ".part";
    // An error from an earlier step skips the later ones and falls through to the clean-up, so the
    // first message is the one returned.
    if (err.empty()) err = encode_pcm(pcm, part, f, 0, title);
    if (err.empty() && rename(part.c_str(), path.c_str()) != 0) err = strerror(errno);
    if (!err.empty()) unlink(part.c_str());
    return err;
}

std::string ensure_peaks(const std::string &wav, const std::string &path) {
    std::lock_guard<std::mutex> lock(g_convert_mu);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return "";
    Pcm16 pcm;
    std::string err = read_wav16(wav, &pcm);
    if (!err.empty()) return err;
    size_t frames = pcm.frames();
    std::string text = "{\"peaks\":[";
    for (int b = 0; b < PEAKS; ++b) {
        // Bucket b covers the frames from b/1000 to (b+1)/1000 of the length, rounded down. With
        // 44100 frames the first two are 0 to 44 and 44 to 88, and the last ends at 44100, so no
        // frame is lost or counted twice. Below 1000 frames some buckets are empty and give 0.000.
        size_t from = frames * (size_t)b / PEAKS, to = frames * (size_t)(b + 1) / PEAKS;
        int peak = 0;
        // Two samples per frame, left and right interleaved, share one peak. The cast to int
        // matters at -32768, whose absolute value does not fit 16 bits.
        for (size_t i = from * 2; i < to * 2; ++i) peak = std::max(peak, std::abs((int)pcm.samples[i]));
        char num[16];
        // Full scale is 32768, so a peak of 16384 prints as 0.500 and the largest text, ",1.000",
        // fits the buffer with room to spare.
        snprintf(num, sizeof num, "%s%.3f", b ? "," : "", peak / 32768.0);
        text += num;
    }
    text += "]}";
    std::string part = path + ".part";
    File f(fopen(part.c_str(), "wb"));
    bool ok = f && fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    // fclose flushes what is still buffered, so a full disk may show up only here. release()
    // first, or the deleter would close the file a second time.
    if (f && fclose(f.release()) != 0) ok = false;
    if (ok && rename(part.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) unlink(part.c_str());
    return ok ? "" : "cannot write the waveform";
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

void post_job(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &read) {
    // Everything refused here is refused before the body is read: the connection closes.
    auto refuse = [&](int status, const std::string &message) {
        // The body is still unread on the connection, and on a kept one its bytes would be taken
        // for the next request.
        res.set_header("Connection", "close");
        fail(res, status, message);
    };
    std::string loading;
    Readiness r = jobs_readiness(&loading);
    if (r != Readiness::READY) {
        res.set_header("Retry-After", "5");
        return refuse(503, r == Readiness::LOADING ? LOADING : loading);
    }
    const uint64_t limit = g_settings->max_upload;
    std::string length = req.get_header_value("Content-Length");
    // An early answer based on the announced size. A form gets 64 KiB more for its boundaries and
    // part headers; a body without the header passes here and is measured by take.
    if (!length.empty() && strtoull(length.c_str(), nullptr, 10) > limit + (req.is_multipart_form_data() ? 65536 : 0))
        return refuse(413, too_large());
    // Takes a place in the queue before the upload starts. jobs_add turns it into a queued job,
    // and the failure branches below give it back with jobs_release.
    if (!jobs_reserve()) {
        res.set_header("Retry-After", "10");
        return refuse(429, "the queue is full; try again later");
    }
    std::string id, dir = jobs_new_folder(&id);
    if (dir.empty()) {
        jobs_release();
        return refuse(500, std::string("cannot make a job folder: ") + strerror(errno));
    }
    // Names a body sent raw; in a form, the file part's own filename replaces it.
    std::string raw_name = req.get_header_value("X-Filename");
    std::string part = dir + "/upload.part";
    File out(fopen(part.c_str(), "wb"));
    uint64_t size = 0;
    // A raw body is file data from its first byte, while a form has to reach its file part first.
    // A file that could not be opened counts as a failed write from the start.
    bool too_big = false, write_failed = !out, in_file = !req.is_multipart_form_data();
    auto take = [&](const char *data, size_t n) {
        // Data of other form fields is skipped by reporting success, because false would end the
        // whole read.
        if (!in_file) return true;
        size += n;
        // Checked before the write, so no more than limit bytes go to disk.
        if (size > limit) {
            too_big = true;
            return false;  // stops reading: the rest is never received
        }
        if (out && fwrite(data, 1, n, out.get()) != n) write_failed = true;
        return !write_failed;
    };
    bool complete;
    if (req.is_multipart_form_data()) {
        bool seen_file = false;
        complete = read(
            [&](const httplib::MultipartFormData &field) {
                // Takes the first part that has a filename: with a text field, a.mp3 and b.mp3 in
                // one form, a.mp3 alone is stored.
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
    // Closing writes out the buffered tail, which has to be on file before probe_media reads it,
    // and it can fail like any write.
    if (out && fclose(out.release()) != 0) write_failed = true;

    std::string name, ext, error;
    int status = 0;
    double duration = -1;
    // The order matters: too_big and write_failed also make the read stop early, so testing
    // complete first would report both as a cut-off upload.
    if (too_big) {
        status = 413, error = too_large();
    } else if (write_failed) {
        status = 500, error = "cannot store the upload";
    } else if (!complete) {
        status = 400, error = "the upload was cut off";
    } else if (size == 0) {
        status = 400, error = "the upload is empty";
    } else {
        split_upload_name(raw_name.empty() ? "song" : raw_name, &name, &ext);
        // The client's name does not go into the path; just the cleaned extension does, as in
        // "input.mp3".
        std::string input = dir + "/input" + (ext.empty() ? "" : "." + ext);
        if (rename(part.c_str(), input.c_str()) != 0) {
            status = 500, error = "cannot store the upload";
        } else if (!(error = probe_media(input, &duration)).empty()) {
            status = 415;
            // The probe's message may contain the server's path of the file; the client gets its
            // own file name in that place.
            error = replace_all(error, input, upload_file_name(input, name));
        } else {
            // From here the folder and the queue place belong to the job, so this branch returns
            // before the clean-up below.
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
    // The rest of the oversized body has not been read, so the connection can't carry another
    // request.
    if (status == 413) res.set_header("Connection", "close");
    fail(res, status, error);
}

// ---- the rest of the API ---------------------------------------------------------------------

void get_job(const httplib::Request &req, httplib::Response &res) {
    JobInfo j;
    if (!jobs_find(req.matches[1], &j)) return fail(res, 404, "no such job");
    res.set_content(job_json(j), "application/json");
}

void delete_job(const httplib::Request &req, httplib::Response &res) {
    // True also for a running job, whose folder goes a little later, once its worker has ended.
    if (!jobs_delete(req.matches[1])) return fail(res, 404, "no such job");
    res.status = 204;
}

void get_stem(const httplib::Request &req, httplib::Response &res) {
    std::string id = req.matches[1], stem = req.matches[2], format = req.matches[3];
    // For a mix, file_stem is the stem's file, while stem keeps the requested word for the
    // download's name.
    const char *mix = mix_stem(stem);
    std::string file_stem = mix ? mix : stem;
    // Both words are matched against fixed lists before a path is built from them, and find_format
    // below is dereferenced without a test, relying on this check.
    if (!is_stem(file_stem) || !is_format(format)) return fail(res, 404, "no such stem");
    JobInfo j;
    if (!find_done(res, id, &j)) return;
    // A known stem name may still be absent from this job's results.
    if (std::find(j.stems.begin(), j.stems.end(), file_stem) == j.stems.end()) return fail(res, 404, "no such stem");
    std::string wav = j.dir + "/stems/" + file_stem + ".wav", path = j.dir + "/stems/" + file_stem + "." + format;
    // The WAV is the tool's own output; the other formats are made from it at the first request.
    if (format != "wav") {
        std::string err = ensure_encoded(wav, path, *find_format(format), file_stem);
        if (!err.empty()) return fail(res, 500, "cannot write " + format + ": " + err);
    }
    if (!send_file(req, res, path, media_type(format))) return fail(res, 404, "no such stem");
    // Set after send_file has succeeded, so an error answer is not offered as a download. The
    // parameter's presence is enough, whatever its value; a name can be "My Song_karaoke.mp3".
    if (req.has_param("download"))
        res.set_header("Content-Disposition", "attachment; filename=\"" + j.name + "_" + stem + "." + format + "\"");
}

void get_peaks(const httplib::Request &req, httplib::Response &res) {
    std::string id = req.matches[1], stem = req.matches[2];
    JobInfo j;
    if (!find_done(res, id, &j)) return;
    // The word has to equal one of the job's stems and is not passed through mix_stem, so this
    // route goes by stem names.
    if (std::find(j.stems.begin(), j.stems.end(), stem) == j.stems.end()) return fail(res, 404, "no such stem");
    std::string path = j.dir + "/stems/" + stem + ".peaks.json";
    std::string err = ensure_peaks(j.dir + "/stems/" + stem + ".wav", path);
    if (!err.empty()) return fail(res, 500, err);
    send_file(req, res, path, "application/json");
}

void get_health(const httplib::Request &, httplib::Response &res) {
    std::string message;
    Readiness r = jobs_readiness(&message);
    Json j;
    // Loading and failed both answer 503, so a monitor can go by the status code and a person by
    // the text. With a token set, this route needs it like the rest under /api/.
    j.put("status", r == Readiness::READY ? "ready" : r == Readiness::LOADING ? "loading" : "failed");
    if (r != Readiness::READY) j.put("error", r == Readiness::LOADING ? LOADING : message);
    j.put("version", stemforge_version());
    j.put_number("max_upload", (double)g_settings->max_upload);
    answer(res, r == Readiness::READY ? 200 : 503, j);
}

// Texts for errors that arrive with an empty body, such as those the library raises itself when no
// route matches.
std::string status_text(int status) {
    switch (status) {
    case 400: return "malformed request";
    case 404: return "not found";
    case 405: return "method not allowed";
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

httplib::Server::HandlerResponse check_request(const httplib::Request &req, httplib::Response &res) {
    // An empty token switches the check off. The page's own files lie outside /api/ and load
    // without it.
    if (!g_settings->token.empty() && req.path.compare(0, 5, "/api/") == 0 &&
        !same_text(presented_token(req), g_settings->token)) {
        res.set_header("WWW-Authenticate", "Bearer");
        res.set_header("Connection", "close");
        fail(res, 401, "this server needs its token (Authorization: Bearer TOKEN)");
        // Handled ends the request before routing, so an upload's body is not read.
        return httplib::Server::HandlerResponse::Handled;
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
    // Keeps a pointer, not a copy, so s has to outlive the requests.
    g_settings = &s;
    httplib::Server server;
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
        // A filled body means a handler has already answered through fail; the general text is for
        // the rest.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        fail(res, res.status, status_text(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler(
        [](const httplib::Request &, httplib::Response &res, std::exception_ptr) { fail(res, 500, "internal error"); });

    const std::string job = std::string("/api/jobs/") + JOB_ID;
    server.Get("/api/health", get_health);
    server.Post("/api/jobs", post_job);
    server.Get(job, get_job);
    server.Delete(job, delete_job);
    // Neither class admits a slash, and a dot is what separates stem from format, so "vocals.wav"
    // comes here and "vocals/peaks" goes to the next route.
    server.Get(job + "/([a-z_]+)\\.([a-z0-9]+)", get_stem);
    server.Get(job + "/([a-z_]+)/peaks", get_peaks);
    server.Get("/|/[a-z]+\\.(html|js|css|svg)", get_page_file);

    int port = s.port;
    if (port == 0) {
        // Port 0 lets the system choose a free one; the number returned is what the line below
        // prints.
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
    // The jobs start once the address is ours: a refused start touches no data folder.
    std::string err = jobs_start(s);
    if (!err.empty()) {
        fprintf(stderr, "stemforge-serve: %s\n", err.c_str());
        return EXIT_FAILED;
    }
    bool v6 = s.host.find(':') != std::string::npos;
    printf("stemforge-serve: listening on http://%s%s%s:%d/ (jobs in %s)\n", v6 ? "[" : "", s.host.c_str(),
           v6 ? "]" : "", port, s.data.c_str());
    // Output to a pipe or a file is held in a buffer, and a program waiting for this line would
    // not see it until much later.
    fflush(stdout);
    // SIGINT and SIGTERM, blocked in every thread, end the server here.
    std::thread stopper([&server] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int sig = 0;
        // sigwait needs the signals blocked; this thread inherits its mask from the one that
        // starts it.
        sigwait(&set, &sig);
        server.stop();
    });
    // Blocks until server.stop() is called or listening fails.
    bool ok = server.listen_after_bind();
    if (stopper.joinable()) {
        pthread_kill(stopper.native_handle(), SIGTERM);  // when listening failed: ends the wait
        // The thread uses server by reference, and destroying a thread that is not joined ends the
        // program, so it has to finish before this function returns.
        stopper.join();
    }
    return ok ? EXIT_OK : EXIT_FAILED;
}
