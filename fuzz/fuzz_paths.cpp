// Fuzz target: the path helpers join_path (both forms), base_name and the stem-directory
// rule of the mute operation, on random bytes. Each result is checked against what the
// helper promises, and every buffer is exactly as large as the helper may use.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "stemforge_internal.h"

#include "fuzz_check.h"

static bool is_sep(char c) { return c == '/' || c == '\\'; }

static void check_join(const std::string &dir, const std::string &name, size_t size) {
    const std::string expect = (!dir.empty() && is_sep(dir.back())) ? dir + name : dir + "/" + name;
    CHECK(join_path(dir, name) == expect);
    if (size == 0) return;
    // The text is cut to size - 1 bytes and always terminated; nothing past size is written.
    char *buf = (char *)malloc(size);
    join_path(buf, size, dir.c_str(), name.c_str());
    const size_t want = expect.size() < size - 1 ? expect.size() : size - 1;
    CHECK(strlen(buf) == want);
    CHECK(memcmp(buf, expect.data(), want) == 0);
    free(buf);
}

static void check_base_name(const std::string &path) {
    char *out = (char *)malloc(BASE_NAME_SIZE);
    base_name(path.c_str(), out);
    const size_t len = strlen(out);
    CHECK(len < BASE_NAME_SIZE);
    // The last component, cut to BASE_NAME_SIZE - 1 bytes, without its last extension.
    size_t cut = path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (name.size() > BASE_NAME_SIZE - 1) name.resize(BASE_NAME_SIZE - 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    CHECK(name == out);
    CHECK(strpbrk(out, "/\\") == nullptr);
    free(out);
}

static void check_mute_dir(const std::string &path) {
    const std::string dir = mute_stem_dir(path.c_str());
    size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos || cut == 0)
        CHECK(dir == ".");
    else
        CHECK(dir == path.substr(0, cut));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // Byte 0 and 1: the buffer size for the bounded join; the rest: dir NUL name, or a path.
    const size_t bufsize = ((size_t)data[0] << 4 | data[1] >> 4) % 1300;
    std::string rest((const char *)data + 2, size - 2);
    size_t nul = rest.find('\0');
    std::string first = rest.substr(0, nul);
    std::string second = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    second = second.substr(0, second.find('\0'));
    check_join(first, second, bufsize);
    check_base_name(first);
    check_mute_dir(first);
    if (!second.empty()) {
        check_base_name(second);
        check_mute_dir(second);
    }
    return 0;
}
