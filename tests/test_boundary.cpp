// The library boundary: version, last error, the result buffer, set_err and join_path.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "stemforge.h"
#include "stemforge_internal.h"
#include "support.h"

TEST(Boundary, FreshStateAndVersion) {
    EXPECT_STREQ(stemforge_last_error(), "");
    EXPECT_STREQ(stemforge_version(), "1.0.0");
    stemforge_cleanup();
    EXPECT_STREQ(stemforge_version(), "1.0.0");
    EXPECT_STREQ(stemforge_last_error(), "");
}
