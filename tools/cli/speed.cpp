// The speed figures of earlier runs, kept in the user's cache folder: one line
// "<model-seconds of audio per second> <set-up>" per set-up. The tool writes them; the tool's
// status lines and the server's estimates read them.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host.h"

namespace {

std::string speed_file() {
    std::string cache = user_cache_dir();
    return cache.empty() ? "" : cache + "/speed";
}

}  // namespace

std::string user_cache_dir() {
    const char *cache = getenv("XDG_CACHE_HOME");
    const char *home = getenv("HOME");
    if (cache && *cache) return std::string(cache) + "/stemforge";
    if (home && *home) return std::string(home) + "/.cache/stemforge";
    return "";
}

double cached_speed(const std::string &key) {
    std::ifstream in(speed_file());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double rate = 0;
        std::string rest;
        if (fields >> rate && std::getline(fields >> std::ws, rest) && rest == key && rate > 0) return rate;
    }
    return 0;
}

void store_speed(const std::string &key, double rate) {
    std::string path = speed_file();
    if (path.empty() || !(rate > 0) || !make_dirs(parent_dir(path))) return;
    std::ifstream in(path);
    std::string line, kept;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        if (space != std::string::npos && line.substr(space + 1) != key) kept += line + "\n";
    }
    std::string part = path + "." + std::to_string((long)getpid());
    std::ofstream out(part);
    out << kept << rate << " " << key << "\n";
    out.close();
    if (!out || rename(part.c_str(), path.c_str()) != 0) unlink(part.c_str());
}
