// Headless chromium over the real txq-web: the script in this directory walks the pages as a
// person would and saves screenshots under the build directory (web-screenshots/).
#include <gtest/gtest.h>

#include "web_e2e.h"

namespace txq::e2e {
namespace {

TEST(WebBrowser, APersonReadsTheRealmTheChangesTheFilesAndTheLog) {
  if (!fs::exists(TXQ_SOURCE_DIR "/tests/web/node_modules/playwright-core") ||
      !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core (scripts/setup.sh) or /usr/bin/chromium is missing";
  }
  TempDir dir;
  WebHistory h = make_web_history(dir.path());
  WebProcess web(h.server, free_port());
  ASSERT_TRUE(web.running()) << web.first_line();
  fs::path shots = fs::path(TXQ_BINARY_DIR) / "web-screenshots";
  fs::remove_all(shots);
  fs::create_directories(shots);
  Result r = run(TXQ_SOURCE_DIR "/tests/web",
                 {"node", "browser_test.mjs", "http://127.0.0.1:" + std::to_string(web.port()),
                  h.repo_id, h.public_realm, shots.string()},
                 {{"HOME", dir.path().string()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* name : {"1-index", "2-realm", "3-change", "4-tree", "5-file", "6-log"}) {
    fs::path png = shots / (std::string(name) + ".png");
    EXPECT_TRUE(fs::exists(png) && fs::file_size(png) > 1000) << name;
  }
}

}  // namespace
}  // namespace txq::e2e
