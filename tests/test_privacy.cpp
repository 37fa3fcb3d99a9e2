// What the library leaves in the user's home: nothing. The inference runtime, left to its
// defaults, queues usage events in a database under the home directory; init, a separation
// and cleanup must create no file there.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "stemforge.h"
#include "support.h"

namespace {

// Every path below dir, one a line (empty when dir holds nothing).
std::string tree(const std::string &dir) {
    std::string listing = dir + "/.listing";
    fixture::sh("cd '" + dir + "' && find . -mindepth 1 ! -name .listing > '" + listing + "'");
    std::string text = fixture::read_file(listing);
    unlink(listing.c_str());
    return text;
}

TEST(Privacy, InitSeparateAndCleanupWriteNothingUnderHome) {
    const std::string models = fixture::models("identity");
    const std::string in = fixture::media("privacy_tone.wav",
                                          "-f lavfi -i sine=frequency=440:duration=2 -ac 2 -c:a pcm_s16le");
    const std::string home = fixture::scratch("privacy_home");
    const std::string out = fixture::scratch("privacy_out");
    ASSERT_EQ(tree(home), "");

    // In a child, so that the environment of this process and its runtime stay as they are.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        for (const char *var : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) unsetenv(var);
        unsetenv("ORT_DISABLE_TELEMETRY");
        const char *json = nullptr;
        int rc = stemforge_init(models.c_str()) == 0 &&
                         stemforge_separate(in.c_str(), out.c_str(), "[\"vocals\"]", &json) == 0
                     ? 0
                     : 1;
        stemforge_cleanup();
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "init or separation failed in the child";
    EXPECT_EQ(tree(home), "") << "files appeared under HOME";
    EXPECT_TRUE(fixture::exists(out + "/privacy_tone_vocals.wav"));
}

}  // namespace
