#include "proxy/page_messages.hpp"

#include <gtest/gtest.h>

#include "zoz/util.hpp"

namespace brackwen {
namespace {

const std::string M = "<div style='overflow: auto'><center><table";
const std::string E = "</body></html>";

// What the regular expression itself gives, to hold the hand-written insertion to it.
std::string byRegex(const std::string& colour, const std::string& msg, const std::string& page) {
  auto m = getMatchGroups("^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$", page);
  if (m.size() == 1 && m[0].size() == 5) {
    return m[0][0] + "<center><table width=95%><tr><td><pre style=\"color: " + colour + "\">" + msg +
           "</pre></td></tr></table></center>" + "<br>" + m[0][1] + m[0][2] + m[0][3] + m[0][4];
  }
  return "<pre style=\"color: " + colour + "\">" + msg + "</pre>" + page;
}

TEST(PageMessages, BlockGoesInFrontOfTheMarker) {
  std::string page = "<html><body>top\n" + M + "><tr><td>x</td></tr></table></div>" + E + "\n";
  std::string out = addPageErrorMessage("a < b & c", page);
  EXPECT_EQ(out, "<html><body>top\n<center><table width=95%><tr><td><pre style=\"color: red\">a < b & c"
                 "</pre></td></tr></table></center><br>" + M + "><tr><td>x</td></tr></table></div>" + E + "\n");
}

TEST(PageMessages, MatchesTheRegularExpressionOnAwkwardPages) {
  const std::vector<std::string> pages = {
      "",
      "no marker at all",
      M + "x" + E,                        // nothing before the marker
      "a" + M + E,                        // the end tags right after the marker
      "a" + M + "x",                      // no end tags
      "a" + M + "x" + E + "tail" + E + "more",
      "a" + M + "1" + M + "2" + E,        // two markers: the last one that fits
      "a" + M + "1" + M + E,              // the last marker has no character before the end tags
      "a" + M + M + "x" + E,
      "\n" + M + "\n" + E + "\n",
      "ab" + E + M + "x",                 // end tags only before the marker
      M + M + "x" + E,                    // the first marker has nothing before it, the second does
  };
  for (const auto& page : pages) {
    EXPECT_EQ(addPageMessage("green", "msg", page), byRegex("green", "msg", page)) << page;
  }
}

TEST(PageMessages, FailureTextsAreEscapedAndThePageIsNot) {
  EXPECT_EQ(escapeHtml(""), "");
  EXPECT_EQ(escapeHtml("'<eof>' expected & \"quoted\"\n\ta>b"), "'&lt;eof&gt;' expected &amp; \"quoted\"\n\ta&gt;b");
  EXPECT_EQ(escapeHtml("&amp;"), "&amp;amp;") << "written as given, also when it looks escaped";
  std::string bytes("\0\xe9\xff", 3);
  EXPECT_EQ(escapeHtml(bytes), bytes);

  std::string page = "<html><body>" + M + "<b>x</b>" + E;
  EXPECT_EQ(addPageFailureMessage("<html>page</html> & more", page),
            addPageErrorMessage("&lt;html&gt;page&lt;/html&gt; &amp; more", page));
  EXPECT_EQ(addPageFailureMessage("a < b", "<p>short</p>"), "<pre style=\"color: red\">a &lt; b</pre><p>short</p>");
}

TEST(PageMessages, FastOnABigPage) {
  std::string page = "<html><body>" + std::string(1 << 20, 'x') + M + std::string(1000, 'y') + E;
  std::string out = addPageErrorMessage("m", page);
  EXPECT_EQ(out.size(), page.size() + std::string("<center><table width=95%><tr><td><pre style=\"color: red\">m"
                                                  "</pre></td></tr></table></center><br>").size());
}

}  // namespace
}  // namespace brackwen
