// The library boundary: version, last error, the result buffer, set_err and join_path.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>

#include "messages.h"
#include "stemforge.h"
#include "stemforge_internal.h"
#include "support.h"

// Drives the library's error text, its JSON result buffer and its path joining directly, without
// models or media. The error text and g_json_sink outlive a single call, so the cases share them.
// This first test expects an empty error and so must run before any test that calls set_err; the
// later ones set or provoke the message they check.
TEST(Boundary, FreshStateAndVersion) {
    EXPECT_STREQ(stemforge_last_error(), "");
    EXPECT_STREQ(stemforge_version(), "1.0.0");
    stemforge_cleanup();
    EXPECT_STREQ(stemforge_version(), "1.0.0");
    EXPECT_STREQ(stemforge_last_error(), "");
}

TEST(Boundary, SetErrCutsAt1023BytesAndNeverFormatsOutsideText) {
    std::string path(2000, 'p');
    // The prefix takes 12 bytes, so 1011 of the 2000 letters fit before the cut at 1023.
    set_err("cannot open %s", path.c_str());
    EXPECT_EQ(strlen(stemforge_last_error()), 1023u);
    EXPECT_EQ(std::string(stemforge_last_error()), ("cannot open " + path).substr(0, 1023));
    // Conversion marks inside an argument must come out as plain text, which fails if the finished
    // message is used as a format again.
    set_err("cannot open %s", "100%s%n%d");
    EXPECT_STREQ(stemforge_last_error(), "cannot open 100%s%n%d");
}

namespace {
// A document whose serialised text is {"k":"xxx…"} of exactly len bytes.
yyjson_mut_doc *doc_of_length(size_t len) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    // The wrapper is 8 bytes, so len 20 gives 12 letters; a len below 8 would wrap around.
    std::string v(len - strlen("{\"k\":\"\"}"), 'x');
    yyjson_mut_obj_add_strcpy(doc, root, "k", v.c_str());
    return doc;
}
}  // namespace

// The result text holds a report of any length, in one buffer that grows when it must.
TEST(Boundary, FinishJsonAnyLength) {
    // The short length comes last, so that text left over from the 100000-byte report would show
    // up in strlen.
    for (size_t len : {(size_t)8191, (size_t)8192, (size_t)100000, (size_t)20}) {
        const char *out = nullptr;
        ASSERT_EQ(finish_json(doc_of_length(len), &out), 0) << len;
        EXPECT_EQ(out, g_json_sink) << len;
        EXPECT_EQ(strlen(out), len);
        EXPECT_EQ(out[len - 2], '"');
    }
}

TEST(Boundary, FinishJsonFailures) {
    struct Case {
        const char *name;
        yyjson_mut_doc *doc;
    };
    yyjson_mut_doc *bad_utf8 = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(bad_utf8);
    yyjson_mut_doc_set_root(bad_utf8, root);
    // These two bytes never occur in UTF-8. Adding the string does not check it, so the failure
    // appears only when the document is written.
    yyjson_mut_obj_add_strcpy(bad_utf8, root, "vocals", "out/\xff\xfe_vocals.wav");
    yyjson_mut_doc *nan = yyjson_mut_doc_new(nullptr);
    root = yyjson_mut_obj(nan);
    yyjson_mut_doc_set_root(nan, root);
    yyjson_mut_obj_add_real(nan, root, "elapsed_s", NAN);
    yyjson_mut_doc *no_root = yyjson_mut_doc_new(nullptr);
    Case cases[] = {{"invalid utf-8", bad_utf8}, {"nan", nan}, {"no root", no_root}, {"no document", nullptr}};
    for (const Case &c : cases) {
        const char *out = "before";
        // Every case expects the same message, so the reset proves that this call set it.
        set_err("x");
        EXPECT_EQ(finish_json(c.doc, &out), -1) << c.name;
        EXPECT_STREQ(stemforge_last_error(), msg::JSON_BUILD_FAILED) << c.name;
        EXPECT_STREQ(out, "before") << c.name;
    }
}

TEST(Boundary, CompactTextKeepsOrderSlashesAndIntegralReals) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    // Keys z, a, m are out of alphabetical order, so sorting would show.
    yyjson_mut_obj_add_strcpy(doc, root, "z", "a/b \"q\" \xc3\xa9\n");
    yyjson_mut_obj_add_real(doc, root, "a", 180.0);
    yyjson_mut_obj_add_int(doc, root, "m", -3);
    const char *out = nullptr;
    ASSERT_EQ(finish_json(doc, &out), 0);
    EXPECT_STREQ(out, "{\"z\":\"a/b \\\"q\\\" \xc3\xa9\\n\",\"a\":180.0,\"m\":-3}");
}

TEST(Boundary, JoinPath) {
    struct Case {
        const char *dir, *name, *want;
    } cases[] = {
        {"out", "song_vocals.wav", "out/song_vocals.wav"},
        {"out/", "song_vocals.wav", "out/song_vocals.wav"},
        {"C:\\out\\", "x.wav", "C:\\out\\x.wav"},
        {"", "x.wav", "/x.wav"},
        {"/", "x.wav", "/x.wav"},
    };
    for (const Case &c : cases) {
        char buf[1024];
        join_path(buf, sizeof buf, c.dir, c.name);
        EXPECT_STREQ(buf, c.want) << "dir '" << c.dir << "'";
        EXPECT_EQ(join_path(std::string(c.dir), std::string(c.name)), c.want) << "dir '" << c.dir << "'";
    }
    // Seven characters and the terminator fit, so the name is cut off entirely.
    char small[8];
    join_path(small, sizeof small, "abcdef", "ghij");
    EXPECT_STREQ(small, "abcdef/");
}
