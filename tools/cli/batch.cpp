// Batches that may stop and start again: the list of inputs (--from-list), the check that an
// input's outputs are all there (--skip-existing), and the manifest (--manifest) that several
// processes may append to at once.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host.h"

namespace {

int g_manifest_fd = -1;
std::string g_manifest_path;
bool g_manifest_failed = false;

}  // namespace

std::string read_list(const std::string &path, std::vector<std::string> *names) {
    int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot read the list " + path + ": " + strerror(errno);
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string err = "cannot read the list " + path + ": " + strerror(errno);
            if (fd != STDIN_FILENO) close(fd);
            return err;
        }
        text.append(buf, (size_t)n);
    }
    if (fd != STDIN_FILENO) close(fd);
    // One name a line, any byte but the newline; empty lines say nothing.
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        if (nl > start) names->push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return "";
}

bool outputs_present(const Input &in) {
    for (const Output &out : in.outputs) {
        struct stat st;
        if (stat(out.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    }
    return !in.outputs.empty();
}

size_t inputs_to_do(const std::vector<Input> &inputs) {
    size_t n = 0;
    for (const Input &in : inputs) n += in.to_do();
    return n;
}

std::string manifest_open(const std::string &path) {
    g_manifest_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (g_manifest_fd < 0) return "cannot open the manifest " + path + ": " + strerror(errno);
    g_manifest_path = path;
    return "";
}

// One write of the whole line under an exclusive lock: lines of processes that share the
// file never interleave, and a process killed midway leaves whole lines only.
std::string manifest_append(const std::string &line) {
    if (g_manifest_fd < 0 || g_manifest_failed) return "";
    int rc;
    while ((rc = flock(g_manifest_fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    ssize_t n = -1;
    do n = write(g_manifest_fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    int saved = n < 0 ? errno : ENOSPC;
    if (rc == 0) flock(g_manifest_fd, LOCK_UN);
    if (n == (ssize_t)line.size()) return "";
    g_manifest_failed = true;  // said once; the run's status says the rest
    return "cannot write to the manifest " + g_manifest_path + ": " + strerror(saved);
}

bool manifest_failed() { return g_manifest_failed; }
