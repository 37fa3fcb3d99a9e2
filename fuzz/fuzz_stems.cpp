// Fuzz target: the stem list of stemforge_separate, up to its decoding step. The library
// is marked ready without models and the input does not exist, so every call ends either
// in a stem-list message or in the decoder's "cannot open". An independent reading of the
// list with yyjson says which one it must be; the output directory must never appear.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "messages.h"
#include "stemforge.h"
#include "stemforge_internal.h"

#include "fuzz_check.h"

static std::string g_in, g_out, g_open_msg;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string root = "/dev/shm/stemforge-fuzz-stems." + std::to_string(getpid());
    mkdir(root.c_str(), 0755);
    g_in = root + "/missing-input.wav";
    g_out = root + "/out";
    g_open_msg = msg::cannot_open(g_in);
    g_ready = 1;  // nothing past the decoding step runs, so no model is needed
    return 0;
}

// What the list must give: 0 a stem is selected, 1 a bad list, 2 nothing matched.
static int expected(const std::string &text) {
    if (text.empty()) return 0;
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    yyjson_val *root = doc ? yyjson_doc_get_root(doc) : nullptr;
    if (!root || !yyjson_is_arr(root)) {
        yyjson_doc_free(doc);
        return 1;
    }
    static const char *const KEYWORDS[] = {"vocals", "other", "bass", "drums", "instrumental"};
    bool any = false;
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(root, i, n, v) {
        if (!yyjson_is_str(v)) continue;
        for (const char *k : KEYWORDS)
            if (yyjson_equals_strn(v, k, strlen(k))) any = true;
    }
    yyjson_doc_free(doc);
    return any ? 0 : 2;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    text = text.substr(0, text.find('\0'));  // the library reads up to the NUL
    const std::string before = text;
    static const char SENTINEL[] = "untouched";
    const char *json = SENTINEL;
    int rc = stemforge_separate(g_in.c_str(), g_out.c_str(), text.c_str(), &json);
    CHECK(rc == -1);
    CHECK(json == SENTINEL);
    CHECK(text == before);  // the host's text is not modified
    switch (expected(text)) {
    case 0: CHECK(g_open_msg == g_err); break;
    case 1: CHECK(strcmp(g_err, msg::BAD_LIST) == 0); break;
    default: CHECK(strcmp(g_err, msg::NO_STEMS) == 0); break;
    }
    struct stat st;
    CHECK(stat(g_out.c_str(), &st) != 0);
    return 0;
}
