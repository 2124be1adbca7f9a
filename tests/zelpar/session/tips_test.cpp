/*
 * Pins the tip texts and the new-feature list word for word. `TIPS()` is called for a list of 45
 * entries; a sample of fixed positions is compared verbatim, and every entry must be non-empty.
 * The one tip built at run time takes its link from `get_deployment()`, so the expectation builds
 * it the same way.
 */
#include "zelpar/config/rembalosk.hpp"
#include "zelpar/config/tips.hpp"
#include "zelpar/deployment.hpp"

#include <gtest/gtest.h>


using namespace zelpar;
using namespace zelpar::config;

TEST(Tips, FortyFiveTipsExactlyAsWritten) {
  const auto tips = TIPS();
  ASSERT_EQ(tips.size(), 45u);
  EXPECT_EQ(tips[0],
            "#focus and #ignore directives can take glob patterns to match multiple files, "
            "e.g. `#focus(subdir/*)`");
  // guide_url depends on the deployment, so the expected text is assembled from it rather than
  // written out in full.
  EXPECT_EQ(tips[4], "Review " + get_deployment()->guide_url +
                         " to learn how to use Zelpar effectively.");
  EXPECT_EQ(tips[7],
            "If you are not sure when asked a clarifying question, you can always say 'I don't "
            "know' or 'I am not sure'. Zelpar will try to make a reasonable assumption based on "
            "the context.");
  EXPECT_EQ(tips[12],
            "If Zelpar doesn't seem to ever consider a file or files that it should, check "
            ".zelparignore. The file, it's extension types or directory might be ignored.");
  EXPECT_EQ(tips[27], "The last goal is written out to .zelpar/last_goal.md");
  EXPECT_EQ(tips[29],
            "# directives can also be provided on the command line, just replace # with --, "
            "e.g. --full-auto");
  EXPECT_EQ(tips[31],
            "Pressing tab will auto-complete and cycle through possible directives, e.g. "
            "#th<tab> will auto-complete it to #thinking(");
  EXPECT_EQ(tips[43],
            "Directives provided with /epic will be also be applied to the goals generated "
            "from the epic.");
  EXPECT_EQ(tips[44], "Use the /hurnolt command to work on multiple goals defined in a file.");
  // Positions not checked above are only required to be non-empty.
  for (const auto& t : tips) EXPECT_FALSE(t.empty());
}

TEST(Tips, NewFeaturesInOrder) {
  // REMBALOSK is compared as a whole vector, so the order of the entries matters as well as their
  // wording.
  EXPECT_EQ(REMBALOSK, (std::vector<std::string>{
                           "Multiple large paste operations supported in text inputs.",
                           "/epic to decompose an epic into smaller goals.",
                           "/hurnolt to work on multiple goals defined in a file.",
                           "Support for Gemini 3.8 Flash, GPT 6.1 and fast service tiers.",
                           "MCP support for tools and resources.",
                       }));
}
