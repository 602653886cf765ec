/*
 * Runs small scripts against a fake site to check what they are told about the running and the
 * latest version.
 */
#include <gtest/gtest.h>

#include "gamedata/sources.hpp"
#include "lua_test_support.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"

namespace brackwen::lua {
namespace {

using testing::LuaTest;

TEST_F(LuaTest, ScriptsSeeTheRunningAndTheLatestVersion) {
  brackwen::testing::FakeGameServer site;
  site.route("/brackwen/latest-version", brackwen::testing::FakeAnswer::ok("v2.30"));
  testing_support::ScopedEnv env(kDataSiteVariable, site.url());
  EXPECT_EQ(text(run("return get_current_brackwen_version()")), "v2.27b");
  EXPECT_EQ(text(run("return get_latest_brackwen_version()")), "v2.30");
  // The changed answer shows at the next call, so the earlier v2.30 was not kept; text that is no
  // version gives "?" and no error.
  site.route("/brackwen/latest-version", brackwen::testing::FakeAnswer::ok("not a version"));
  EXPECT_EQ(text(run("return get_latest_brackwen_version()")), "?");
  // A source that cannot be reached is the script's error, which pcall catches.
  site.stop();
  EXPECT_EQ(text(run("local ok, e = pcall(get_latest_brackwen_version) return tostring(ok)")), "false");
}

}  // namespace
}  // namespace brackwen::lua
