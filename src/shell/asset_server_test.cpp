/*
 * Checks the compiled-in asset table and the server that answers from it. The first test walks the
 * source folder and compares each regular file with what the server returns, then checks the
 * script hashes kept beside the files. The later tests take that table as correct and look at how
 * a request path is mapped to a file and which answers carry the policy header. The last two need
 * no embedded files: one uses an empty table, the other runs the inline script finder on a
 * literal.
 */
#include "shell/asset_server.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/asset_hashes.hpp"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR LF pairs as they are on disk, so the body comparison is byte for byte.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "style-src" is in the not-extended list and "script-src" is not, so hashes may show up in the
// script directive alone.
ContentSecurityPolicy test_policy() {
  return {{{"default-src", "'self'"}, {"script-src", "'self'"}, {"style-src", "'unsafe-inline'"}},
          {"style-src"}};
}

TEST(AssetTable, HoldsEveryFileOfTheFolderWithItsHashes) {
  const AssetTable& table = embedded_assets();
  const AssetServer server(table, test_policy());
  std::set<std::string> served;
  for (const auto& entry : fs::recursive_directory_iterator(QUORVEL_TEST_SITE)) {
    if (!entry.is_regular_file()) continue;
    // A file at docs/index.html below the folder becomes "/docs/index.html"; generic_string gives
    // forward slashes on every platform.
    const std::string path = "/" + fs::relative(entry.path(), QUORVEL_TEST_SITE).generic_string();
    auto response = server.serve(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->path, path);
    EXPECT_EQ(response->body, read_file(entry.path())) << path;
    served.insert(path);
  }
  // Each file on disk was found above, so equal counts also rule out table entries that have no
  // file.
  EXPECT_EQ(served.size(), table.assets.size());

  // One hash per script file; CR LF line ends are hashed as LF.
  std::set<std::string_view> hashes(table.script_hashes.begin(), table.script_hashes.end());
  EXPECT_EQ(hashes.size(), 2u);
  EXPECT_TRUE(hashes.count(script_hash_source("let a = 1;\nlet b = 2;\n")));
  EXPECT_EQ(script_hash_source("let a = 1;\r\nlet b = 2;\r\n"),
            script_hash_source("let a = 1;\nlet b = 2;\n"));
  // The length is fixed even for empty text: 8 characters for "'sha256-", 44 for the Base64 of 32
  // bytes, and 1 for the closing quote make 53.
  EXPECT_EQ(script_hash_source("").size(), 53u);

  // The index page's two inline scripts, and no entry for pages without any.
  ASSERT_EQ(table.page_hashes.size(), 1u);
  EXPECT_EQ(table.page_hashes[0].path, "/index.html");
  ASSERT_EQ(table.page_hashes[0].hashes.size(), 2u);
  EXPECT_EQ(table.page_hashes[0].hashes[0], script_hash_source("window.first = 1;"));
  EXPECT_EQ(table.page_hashes[0].hashes[1], script_hash_source("window.second = 2;"));
}

TEST(AssetServer, FallsBackToTheIndexPageInOrder) {
  const AssetServer server(embedded_assets(), test_policy());
  struct Case {
    std::string_view request, served, type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/settings", "/index.html", "text/html; charset=utf-8"},
      {"/about", "/about.html", "text/html; charset=utf-8"},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
      {"/app.js", "/app.js", "text/javascript; charset=utf-8"},
      {"/nope.js", "/index.html", "text/html; charset=utf-8"},
      {"/data.json", "/data.json", "application/json"},
  };
  // An unknown path such as "/settings" or "/nope.js" is answered with the index page and its HTML
  // type, not with an error, whatever its extension.
  for (const auto& c : cases) {
    auto response = server.serve(c.request);
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->path, c.served) << c.request;
    EXPECT_EQ(response->content_type, c.type) << c.request;
  }
}

TEST(AssetServer, SendsThePolicyWithHtmlOnly) {
  const AssetTable& table = embedded_assets();
  const AssetServer server(table, test_policy());
  // The expected text follows the order of policy_header: file hashes first, then those of the
  // page.
  std::string script_src = "script-src 'self'";
  for (auto hash : table.script_hashes) (script_src += ' ') += hash;
  for (auto hash : table.page_hashes[0].hashes) (script_src += ' ') += hash;
  EXPECT_EQ(server.serve("/")->content_security_policy,
            "default-src 'self'; " + script_src + "; style-src 'unsafe-inline'");
  // A page without inline scripts still gets the script files' hashes.
  EXPECT_NE(server.serve("/about")->content_security_policy.find(table.script_hashes[0]),
            std::string::npos);
  EXPECT_EQ(server.serve("/app.js")->content_security_policy, "");
  EXPECT_EQ(server.serve("/data.json")->content_security_policy, "");
}

TEST(AssetServer, AnEmptyTableAnswersNothing) {
  // The fallback needs "/index.html" in the table too, so here even "/" ends in an error.
  const AssetTable empty{};
  const AssetServer server(empty, test_policy());
  EXPECT_EQ(server.serve("/").error(), "asset not found: /");
}

TEST(AssetHashes, FindsInlineScriptsOnly) {
  // The two scripts with a src attribute are skipped, quoted or not; the tab shows that other
  // white space may follow the tag name.
  const auto scripts = inline_scripts(
      "<script src=x.js></script><script>a</script><script\ttype=module>b</script>"
      "<script async src='y'>c</script><p>");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], "a");
  EXPECT_EQ(scripts[1], "b");
}

}  // namespace
}  // namespace quorvel::shell
