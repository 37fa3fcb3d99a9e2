// stemforge-serve: a web page and a JSON API over the stemforge tool.
//
//     stemforge-serve [--host H] [--port N] [--data DIR] [--jobs N] [--token T] ...
//
// The sources: main.cpp (the command line), jobs.cpp (the jobs and the worker processes, each
// one run of the stemforge tool), http.cpp (the routes, on cpp-httplib) and page/ (the page,
// compiled in).
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "host.h"
#include "serve.h"

namespace {

// Turns the command line and a few environment variables into one Settings value, then hands it to
// serve_http and cleans up the jobs when that returns. parse checks the values as it reads them
// and fills the gaps with defaults at the end; a bad value ends the program through usage_fail
// before anything is started. main sets up the signals before serve_http, because threads take
// over the signal mask of the thread that creates them.
const char *const USAGE =
    "usage: stemforge-serve [--host H] [--port N] [--data DIR] [--models DIR] [--jobs N]\n"
    "                       [--threads N] [--queue N] [--max-upload SIZE] [--max-duration MIN]\n"
    "                       [--max-disk SIZE] [--keep-hours H] [--token TOKEN] [--allow-host NAME]\n"
    "                       [--tool PATH] [--ffmpeg PATH]\n";

// The defaults stand here as plain text, so a changed default has to be changed here as well.
const char *const HELP =
    "Serves a page that separates uploaded songs into stems, and its JSON API.\n"
    "\n"
    "  --host H           address to listen on (default 127.0.0.1, this machine only);\n"
    "                     anything else is reachable by others: add --token\n"
    "  --port N           port (default 8734; 0 takes a free one, printed at start)\n"
    "  --data DIR         folder of the jobs (default ~/.cache/stemforge/serve); the jobs\n"
    "                     of an earlier run are removed at start\n"
    "  --models DIR       the models the separations use (default: as the tool finds them)\n"
    "  -j, --jobs N       separations at a time, each in its own process (default 1)\n"
    "  -t, --threads N    threads of each separation (default: the cores shared among jobs)\n"
    "  --queue N          jobs that may wait (default 16); more are refused with 429\n"
    "  --max-upload SIZE  largest upload, in bytes or with k, M or G (default 512M)\n"
    "  --max-duration MIN longest song, in minutes (default 30)\n"
    "  --max-disk SIZE    room for all jobs' files (default half the free space at start);\n"
    "                     the oldest finished jobs make way for new ones\n"
    "  --keep-hours H     hours a finished job is kept (default 24)\n"
    "  --token TOKEN      require \"Authorization: Bearer TOKEN\" (default $STEMFORGE_TOKEN)\n"
    "  --allow-host NAME  a name the server is reached by, besides its address (repeatable);\n"
    "                     requests for any other name are refused\n"
    "  --tool PATH        the stemforge program (default: the one beside this program)\n"
    "  --ffmpeg PATH      the ffmpeg program that makes the FLAC and MP3 files (default: the\n"
    "                     one on the PATH)\n"
    "  -h, --help         show this help\n";

// Never returns, which the callers rely on: they use the value right after the check without
// another branch.
[[noreturn]] void usage_fail(const std::string &message) {
    fprintf(stderr, "stemforge-serve: %s\n%s", message.c_str(), USAGE);
    exit(EXIT_USAGE);
}

// Text after the digits, as in "8x", is refused. A number too large for long comes back from
// strtol as the largest or smallest long, which the range check then refuses for the limits used
// here.
long whole_number(const std::string &option, const std::string &v, long lo, long hi) {
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || n < lo || n > hi)
        usage_fail(option + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                   ", not '" + v + "'");
    return n;
}

// Fractions are allowed: "1.5G" gives 1,610,612,736 bytes. The number before the unit has to be at
// least 1, so "0.5G" is refused and the result is never 0, which for --max-disk would mean "not
// given".
uint64_t size_value(const std::string &option, const std::string &v) {
    char *end = nullptr;
    double n = strtod(v.c_str(), &end);
    std::string unit = end ? end : "";
    // The units are powers of 1024, and the whole rest of the text has to be the unit: "512MB"
    // gets scale 0 and is refused.
    double scale = unit.empty()                 ? 1
                   : unit == "k" || unit == "K" ? 1 << 10
                   : unit == "M"                ? 1 << 20
                   : unit == "G"                ? 1 << 30
                                                : 0;
    // Written as !(n >= 1) so that a NaN fails too; the upper limit also stops infinity and keeps
    // the cast to an integer in range.
    if (v.empty() || scale == 0 || !(n >= 1) || n * scale > 1e15)
        usage_fail(option + " takes a size such as 512M or 1G, not '" + v + "'");
    return (uint64_t)(n * scale);
}

// Without a cache folder the jobs go into a folder under the current one.
std::string default_data() {
    std::string cache = user_cache_dir();
    return cache.empty() ? "stemforge-serve" : cache + "/serve";
}

// The stemforge tool beside this program (installed in one bin/, built in one folder).
std::string default_tool() {
    const char *env = getenv("STEMFORGE_TOOL");
    if (env && *env) return env;
    char self[PATH_MAX];
    // readlink does not end the text with a zero byte, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // This bare name is taken from the current folder, not looked up on the PATH, both by the
    // access check in parse and by execve later.
    if (n <= 0) return "stemforge";
    self[n] = '\0';
    return parent_dir(self) + "/stemforge";
}

// The program of that name in a folder of $PATH, or "".
std::string on_path(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The <= lets the empty entry after a final colon be tried too. An empty entry means the
    // current folder, so "/usr/bin:" looks in /usr/bin and then in ".".
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

Settings parse(int argc, char **argv) {
    Settings s;
    const char *token = getenv("STEMFORGE_TOKEN");
    // Read before the options, so that --token replaces it.
    if (token) s.token = token;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], value;
        size_t eq = a.find('=');
        // Only long options can carry their value after "="; "-j=4" ends as an unknown option. The
        // split is at the first "=", so "--token=a=b" gives the value "a=b".
        bool inline_value = a.compare(0, 2, "--") == 0 && eq != std::string::npos;
        if (inline_value) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
        }
        // Moves i past the value when it is a separate argument, so each option may call this only
        // once.
        auto take = [&]() -> std::string {
            if (inline_value) return value;
            if (i + 1 >= argc) usage_fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            printf("%s\n%s", USAGE, HELP);
            // Help ends the program at once, so options after it are not looked at.
            exit(EXIT_OK);
        } else if (a == "--host") {
            s.host = take();
            s.host_given = true;
        } else if (a == "--port") {
            s.port = (int)whole_number(a, take(), 0, 65535);
        } else if (a == "--data") {
            s.data = take();
        } else if (a == "--models") {
            s.models = take();
        } else if (a == "-j" || a == "--jobs") {
            s.jobs = (int)whole_number("--jobs", take(), 1, MAX_SLOTS);
        } else if (a == "-t" || a == "--threads") {
            s.threads = (int)whole_number("--threads", take(), 1, 1024);
        } else if (a == "--queue") {
            s.queue = (int)whole_number(a, take(), 1, 100000);
        } else if (a == "--max-upload") {
            s.max_upload = size_value(a, take());
        } else if (a == "--max-disk") {
            s.max_disk = size_value(a, take());
        } else if (a == "--max-duration") {
            std::string v = take();
            char *end = nullptr;
            double minutes = strtod(v.c_str(), &end);
            // The negated test refuses NaN as well as 0 and negative numbers, and isfinite refuses
            // "inf", which strtod would accept.
            if (v.empty() || *end || !(minutes > 0) || !std::isfinite(minutes))
                usage_fail("--max-duration takes a number of minutes above 0, not '" + v + "'");
            s.max_duration_s = minutes * 60;
        } else if (a == "--allow-host") {
            std::string name = take();
            // A colon, slash or space would mean a port, a URL or a typing slip rather than a bare
            // name.
            if (name.empty() || name.find_first_of(":/ ") != std::string::npos)
                usage_fail("--allow-host takes a host name without port, not '" + name + "'");
            // Stored in lower case, since host names do not differ by case. The cast matters
            // because tolower is undefined for negative char values.
            for (char &c : name) c = (char)tolower((unsigned char)c);
            s.allow_hosts.push_back(name);
        } else if (a == "--keep-hours") {
            std::string v = take();
            char *end = nullptr;
            s.keep_hours = strtod(v.c_str(), &end);
            if (v.empty() || *end || !(s.keep_hours > 0) || !std::isfinite(s.keep_hours))
                usage_fail("--keep-hours takes a number of hours above 0, not '" + v + "'");
        } else if (a == "--token") {
            s.token = take();
        } else if (a == "--tool") {
            s.tool = take();
        } else if (a == "--ffmpeg") {
            s.ffmpeg = take();
            // A program named by the user has to be runnable, while one that is merely not found
            // on the PATH leaves the setting empty and the start goes on.
            if (access(s.ffmpeg.c_str(), X_OK) != 0) usage_fail("cannot run the ffmpeg program " + s.ffmpeg);
        } else {
            usage_fail("unknown option " + a);
        }
    }
    // Defaults are filled in after all options are read, so the searches run only for what was not
    // given. The tool is then checked whichever way it was found, as every job needs it.
    if (s.data.empty()) s.data = default_data();
    if (s.tool.empty()) s.tool = default_tool();
    if (s.ffmpeg.empty()) s.ffmpeg = on_path("ffmpeg");
    if (access(s.tool.c_str(), X_OK) != 0) usage_fail("cannot run the stemforge tool " + s.tool + " (give --tool)");
    return s;
}

}  // namespace

bool is_loopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

int main(int argc, char **argv) {
    Settings s = parse(argc, argv);
    // Only a warning: the server starts all the same.
    if (s.host_given && !is_loopback(s.host) && s.token.empty())
        fprintf(stderr,
                "stemforge-serve: warning: listening on %s with no authentication: anyone who reaches it can "
                "upload and download songs; add --token\n",
                s.host.c_str());
    // Every thread inherits these blocked; the HTTP part waits for them in one thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Has to come before serve_http, since a thread created earlier would not have the signals
    // blocked and could be ended by them. spawn_child clears the mask again in the workers.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // A write to a connection the client has closed then fails with an error instead of ending the
    // server. Unlike the mask, an ignored signal stays ignored across fork and exec, so the
    // workers inherit this.
    signal(SIGPIPE, SIG_IGN);
    set_ffmpeg_verbose(false);
    int rc = serve_http(s);
    // Runs whatever serve_http returned, and returns at once if the jobs were never started. The
    // exit status is still the one from serve_http.
    jobs_stop();
    return rc;
}
