// stemforge-serve's shared declarations: the settings (main.cpp), the jobs and their worker
// processes (jobs.cpp) and the HTTP routes (http.cpp). Options, reports and encoders are the
// command-line tool's own (tools/cli/host.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// ---- main.cpp: the settings -----------------------------------------------------------------

struct Settings {
    std::string host = "127.0.0.1";
    bool host_given = false;
    int port = 8734;     // 0 takes any free port
    std::string data;    // the jobs' folders
    std::string models;  // "" lets the tool find them
    std::string tool;    // the stemforge program the workers run
    std::string ffmpeg;  // the program that encodes the stems; "" when there is none
    int jobs = 1;        // separations at a time
    int threads = 0;     // per worker; 0 shares the cores among the jobs
    int queue = 16;      // jobs waiting (uploads in progress included) before 429
    uint64_t max_upload = 512ull << 20;
    double max_duration_s = 30 * 60;       // the longest song taken
    uint64_t max_disk = 0;                 // all jobs' files together; 0: a share of the free space at start
    std::vector<std::string> allow_hosts;  // names the server answers to besides its address
    double keep_hours = 24;
    std::string token;  // "" accepts every request
};

// A name or address of this machine's own loopback interface.
bool is_loopback(const std::string &host);

// ---- page_files.cpp (generated): the page, compiled in --------------------------------------

struct PageFile {
    const char *path;  // "/index.html"
    const unsigned char *data;
    size_t size;
};
extern const PageFile PAGE_FILES[];

// ---- jobs.cpp: the jobs and the worker processes --------------------------------------------

// The stems a job writes, in the library's order; the two mixes are files among them.
extern const char *const MIX_KARAOKE;          // the song without its vocals: the instrumental stem
extern const char *const MIX_ACAPELLA;         // the vocals alone
const char *mix_stem(const std::string &mix);  // nullptr when not a mix

enum class Readiness { LOADING, READY, FAILED };

struct JobInfo {
    std::string id;
    std::string name;    // the upload's name, for download names only
    std::string status;  // queued, running, done, failed
    std::string error;
    double duration_s = -1;
    double progress = 0;  // 0..1
    double eta_s = -1;    // -1 while there is no estimate
    std::vector<std::string> stems;
    std::string dir;         // the job's folder
    int queue_position = 0;  // 1 for the next to run, while queued
};

// Takes the data folder (refusing one another server holds), starts the check that the
// models load and the workers. Returns "" or the message to print.
std::string jobs_start(const Settings &s);
// Stops the workers, killing the separations in progress, and removes their folders.
void jobs_stop();
Readiness jobs_readiness(std::string *message);

// An upload's place: reserve() counts it against the queue limit until add() or release().
bool jobs_reserve();
void jobs_release();
// A new job folder named by a random 128-bit id; returns "" when it cannot be made.
std::string jobs_new_folder(std::string *id);
void jobs_add(const std::string &id, const std::string &name, const std::string &input, double duration_s);
bool jobs_find(const std::string &id, JobInfo *out);
// Makes room for need more bytes on disk, removing the oldest finished jobs if it must; false
// when even then the jobs would pass the quota. The files of waiting and running jobs count at
// their expected size (job_bytes).
bool jobs_make_room(uint64_t need);
uint64_t job_bytes(double duration_s);
uint64_t jobs_quota();
extern const char *const DISK_FULL;  // the message of a quota passed or a full disk
bool jobs_delete(const std::string &id);
void jobs_remove_folder(const std::string &dir);

// Starts args[0] (a path) with args, its input /dev/null, its output into out_fd (-1: none) and
// its messages into the file log ("": with its output); the child dies with the server, even
// a killed one. Returns its id, or -1 with errno set.
pid_t spawn_child(std::vector<std::string> args, int out_fd, const std::string &log);

// Messages name the upload as the client named it, never by its path here.
std::string replace_all(std::string text, const std::string &from, const std::string &to);
std::string upload_file_name(const std::string &input, const std::string &name);

// The library's description of a media file: "" or its message. One call at a time.
std::string probe_media(const std::string &path, double *duration_s);

// ---- zip.cpp: a ZIP archive of finished files, written as it is sent --------------------------

struct ZipFile {
    std::string name;  // in the archive, UTF-8
    std::string path;
    uint64_t size;
};
struct ZipWriter;
// The archive's size in bytes; 0 when it would need ZIP64 (4 GB or more).
uint64_t zip_size(const std::vector<ZipFile> &files);
std::shared_ptr<ZipWriter> zip_writer(const std::vector<ZipFile> &files);
// The archive's next bytes, "" after its end; *failed is set when a file could not be read.
std::string zip_next(ZipWriter &z, bool *failed);

// ---- http.cpp: the routes -------------------------------------------------------------------

// Takes the address, starts the jobs (jobs_start) and serves until a signal stops it;
// returns the exit status. The caller stops the jobs afterwards.
int serve_http(const Settings &s);
