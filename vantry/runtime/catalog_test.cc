/*
 * These tests drive Catalog through its public methods: parsing a document, fetching it over HTTP,
 * falling back between cache file and network, and merging records. Most of them start from one
 * shared fixture document, either handed straight to LoadFromJSON, served by a fake HTTP server,
 * or written to disk as a ready-made cache. The server counts requests, which is how a test tells
 * a cache hit from a fetch. Each test builds its own server and temporary directories, so request
 * counts and file listings start from zero in every test.
 */
#include "vantry/runtime/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/golden.h"
#include "base/testsupport/temp.h"
#include "vantry/runtime/cache_file.h"
#include "vantry/runtime/runtime_internal.h"

namespace vantry::runtime {
namespace {

using base::testsupport::FakeHttpServer;
using base::testsupport::ReadGoldenFile;
using base::testsupport::TempDir;

const char kFixture[] = "vantry/runtime/testdata/catalog.json";

// Sorted because directory iteration has no defined order, so the result can be compared with a
// literal list. Every entry is listed, so a leftover temporary file makes such a comparison fail.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Masks off the file type bits, leaving only the permissions. When stat fails the expectation is
// recorded but the test goes on, and the zeroed struct makes the result 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Moves a file's modification time `age` into the past.
void age(const std::string& path, std::chrono::seconds by) {
  // Reads the current times first, so the shift is relative to what the file has now. Microseconds
  // are dropped, which does not matter for shifts of whole hours.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  struct timeval tv[2] = {{st.st_atim.tv_sec - by.count(), 0}, {st.st_mtim.tv_sec - by.count(), 0}};
  // A fatal assertion in a helper returns from the helper only; the calling test would continue
  // with a file that still looks fresh.
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

TEST(CatalogTest, ParsesTheDocumentShape) {
  Catalog c;
  ASSERT_FALSE(c.LoadFromJSON(ReadGoldenFile(kFixture)));

  // Members that are not provider records, or carry neither models, api nor npm, are skipped.
  for (const char* id : {"number", "text", "nothing", "empty", "$schema"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(c.Provider(id));
  }
  // Blanks and case are both normalised: "  ACME " and the fixture's "Acme" meet at "acme". The
  // record's own id is not normalised, as the next check shows.
  auto acme = c.Provider("  ACME ");
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->id, "Acme");  // filled from the member's key as written
  EXPECT_EQ(c.API("acme"), "https://api.acme.test/v1");
  EXPECT_EQ(c.NPM("acme"), "@ai-sdk/anthropic");
  EXPECT_EQ(c.APIKeyEnv("acme"), "ACME_API_KEY");
  EXPECT_EQ(c.NPM("local"), "@ai-sdk/openai-compatible");

  // The fixed positions below rely on Models sorting by key: "alpha-1" comes before "zeta-2".
  auto models = c.Models("Acme");
  ASSERT_TRUE(models.ok());
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].id, "alpha-1");
  EXPECT_EQ((*models)[0].reasoning_options.at(0).values.at(1), "high");
  EXPECT_EQ((*models)[1].id, "zeta-2");  // id filled from its key
  EXPECT_EQ((*models)[1].ContextWindow(), 200000);
  EXPECT_EQ((*models)[1].MaxOutputTokens(), 8192);
  EXPECT_TRUE((*models)[1].structured);
  EXPECT_EQ((*models)[1].cost.output, 15);

  // Model ids follow other rules than provider ids: surrounding blanks are trimmed for the lookup,
  // but case counts, so "ZETA-2" finds nothing.
  auto m = c.Model("acme", " zeta-2 ");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, " zeta-2 ");  // the id as the caller passed it
  EXPECT_FALSE(c.Model("acme", "ZETA-2"));

  auto missing = c.Models("nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), ErrCatalogUnavailable));
  EXPECT_EQ(missing.error().message(), "runtime: model catalog unavailable: provider \"nobody\" not found");
}

TEST(CatalogTest, ParseFailures) {
  struct Case {
    const char* doc;
    const char* err;
  };
  // The first four documents are readable but yield no provider: only skipped members, null, or a
  // null "providers" section. The next two have a "providers" section of the wrong shape, and the
  // last two fail at the top level. The second case shows that a lone env list does not make a
  // provider.
  const Case cases[] = {
      {R"({"$schema":"x"})", "catalog did not contain any providers"},
      {R"({"a":1,"b":{"env":["K"]}})", "catalog did not contain any providers"},
      {"null", "catalog did not contain any providers"},
      {R"({"providers":null})", "catalog did not contain any providers"},
      {R"({"providers":[1,2]})", "invalid providers section: json: cannot unmarshal array"},
      {R"({"providers":{"p":{"models":5}}})", "invalid providers section: json: cannot unmarshal number"},
      {"not json", "invalid catalog JSON: invalid character"},
      {"[]", "invalid catalog JSON: json: cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Catalog cat;
    // Installs a known provider first, so that the last check of the loop can tell a failed load
    // from one that cleared the catalogue.
    ASSERT_FALSE(cat.LoadFromJSON(R"({"keep":{"api":"http://k"}})"));
    base::Error err = cat.LoadFromJSON(c.doc);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, ErrCatalogUnavailable));
    // Only a fragment is compared, since the full message also carries the sentinel's prefix and
    // the JSON reader's own details.
    EXPECT_NE(err.message().find(c.err), std::string::npos) << err.message();
    EXPECT_TRUE(cat.Provider("keep"));  // a failed load leaves the catalogue as it was
  }
}

TEST(CatalogTest, EmptyCatalogueKnowsNothing) {
  Catalog c;
  EXPECT_FALSE(c.Provider("openai"));
  EXPECT_FALSE(c.API("openai"));
  EXPECT_FALSE(c.NPM("openai"));
  EXPECT_FALSE(c.Models("openai").ok());
  // The default time point, the clock's epoch, marks a catalogue that was never installed.
  EXPECT_EQ(c.FetchedAt(), Catalog::Time{});
}

TEST(CatalogTest, FetchInstallsAndCachesTheBodyAsSent) {
  FakeHttpServer srv;
  std::string body = ReadGoldenFile(kFixture);
  srv.Reply("GET", "/api.json", {.body = body});
  TempDir dir;
  std::string cache = dir.path() + "/sub/dir/catalog.json";
  Catalog c({.url = fmt::format(" {}/api.json// ", srv.url()), .cache_path = cache});
  ASSERT_FALSE(c.Fetch(base::Context::Background()));
  EXPECT_TRUE(c.Provider("acme"));
  EXPECT_NE(c.FetchedAt(), Catalog::Time{});
  // The cache holds the response byte for byte, not a re-serialised form of the parsed records.
  EXPECT_EQ(*base::ReadFile(cache), body);
  EXPECT_EQ(entries(dir.path() + "/sub/dir"), std::vector<std::string>{"catalog.json"});  // no temporary file left
  EXPECT_EQ(modeOf(cache), 0644u);
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].path, "/api.json");
}

TEST(CatalogTest, FetchFollowsAMovedCatalogue) {
  FakeHttpServer srv;
  // One relative and one absolute Location, so both forms have to be resolved. The two hops plus
  // the final document give three requests.
  srv.Redirect("GET", "/old.json", 301, "/older.json");
  srv.Redirect("GET", "/older.json", 302, srv.url() + "/api.json");
  srv.Reply("GET", "/api.json", {.body = ReadGoldenFile(kFixture)});
  Catalog c({.url = srv.url() + "/old.json"});
  ASSERT_FALSE(c.Fetch(base::Context::Background()));
  EXPECT_TRUE(c.Provider("acme"));
  EXPECT_EQ(srv.Requests().size(), 3u);

  // A redirect to itself never reaches a document, so the default client's limit of 10 ends it,
  // and the failure is still wrapped in the sentinel.
  srv.Redirect("GET", "/loop.json", 307, "/loop.json");
  Catalog loop({.url = srv.url() + "/loop.json"});
  base::Error err = loop.Fetch(base::Context::Background());
  EXPECT_TRUE(base::Is(err, ErrCatalogUnavailable));
  EXPECT_NE(err.message().find("stopped after 10 redirects"), std::string::npos) << err.message();
}

// Links planted at the cache path or at a temporary name next to it are
// replaced or passed by, never written through.
TEST(CatalogTest, TheCacheWriteFollowsNoPlantedLink) {
  FakeHttpServer srv;
  std::string body = ReadGoldenFile(kFixture);
  srv.Reply("GET", "/api.json", {.body = body});
  TempDir dir, other;
  std::string cache = dir.path() + "/catalog.json";
  std::string victim = other.path() + "/victim";
  ASSERT_FALSE(base::testsupport::WriteFile(victim, "precious"));
  ASSERT_EQ(symlink(victim.c_str(), cache.c_str()), 0);
  // This link dangles: writing through it would create "made-by-tmp" in the other directory, which
  // the final listing would reveal.
  ASSERT_EQ(symlink((other.path() + "/made-by-tmp").c_str(), (cache + ".tmp").c_str()), 0);

  Catalog c({.url = srv.url() + "/api.json", .cache_path = cache});
  ASSERT_FALSE(c.Fetch(base::Context::Background()));
  struct stat st {};
  // lstat looks at the path itself. With stat, a surviving link to the regular victim file would
  // also pass the next check.
  ASSERT_EQ(lstat(cache.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*base::ReadFile(cache), body);
  EXPECT_EQ(*base::ReadFile(victim), "precious");
  EXPECT_EQ(entries(other.path()), std::vector<std::string>{"victim"});
}

TEST(CatalogTest, FetchFailures) {
  FakeHttpServer srv;
  srv.Reply("GET", "/missing.json", {.status = 404, .body = "no such catalogue"});
  srv.Reply("GET", "/empty.json", {.body = R"({"$schema":"x"})"});
  srv.Reply("GET", "/gone.json", {.status = 410});
  base::Context ctx = base::Context::Background();

  Catalog notFound({.url = srv.url() + "/missing.json"});
  base::Error err = notFound.Fetch(ctx);
  EXPECT_TRUE(base::Is(err, ErrCatalogUnavailable));
  EXPECT_EQ(err.message(), "runtime: model catalog unavailable: catalog returned 404: no such catalogue");

  Catalog gone({.url = srv.url() + "/gone.json"});
  // An empty error body still leaves the separator, so the message ends in a colon and a blank.
  EXPECT_EQ(gone.Fetch(ctx).message(), "runtime: model catalog unavailable: catalog returned 410: ");

  Catalog empty({.url = srv.url() + "/empty.json"});
  // A successful status is not enough: a body without providers fails in parsing and gives the
  // same sentinel.
  EXPECT_TRUE(base::Is(empty.Fetch(ctx), ErrCatalogUnavailable));

  // Not blank, so the default URL does not step in, yet nothing remains once the trailing slashes
  // are gone.
  Catalog slashes({.url = "///"});
  EXPECT_EQ(slashes.Fetch(ctx).message(), "runtime: model catalog unavailable: no catalogue URL configured");

  // A URL that does not parse gives a request that cannot be built; a scheme
  // other than http(s) or a missing host fails only when sent.
  Catalog bad({.url = "http://[::1/catalog.json"});
  err = bad.Fetch(ctx);
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrCatalogUnavailable));
  for (const char* url : {"ftp://x/catalog.json", "http:///catalog.json"}) {
    SCOPED_TRACE(url);
    Catalog unsendable({.url = url});
    err = unsendable.Fetch(ctx);
    EXPECT_TRUE(base::Is(err, ErrCatalogUnavailable));
    EXPECT_TRUE(err.message().starts_with("runtime: model catalog unavailable: fetch catalog: Get ")) << err.message();
  }
}

TEST(CatalogTest, LoadPrefersAFreshCacheAndFallsBackToAStaleOne) {
  FakeHttpServer srv;
  // The server fails throughout this test, so any provider found below must have come from the
  // cache file.
  srv.Reply("GET", "/api.json", {.status = 500, .body = "down"});
  TempDir dir;
  std::string cache = dir.path() + "/catalog.json";
  ASSERT_FALSE(base::testsupport::WriteFile(cache, ReadGoldenFile(kFixture)));
  base::Context ctx = base::Context::Background();
  const auto ttl = std::chrono::hours(1);

  {  // fresh: the network is not touched
    Catalog c({.url = srv.url() + "/api.json", .cache_path = cache, .ttl = ttl});
    ASSERT_FALSE(c.Load(ctx));
    EXPECT_TRUE(c.Provider("acme"));
    EXPECT_EQ(srv.Requests().size(), 0u);
  }
  {  // stale and the fetch fails: the cache serves, dated more than the TTL back
    // Two hours old against a TTL of one hour. The single request shows that the network was tried
    // before the stale file was used.
    age(cache, std::chrono::hours(2));
    Catalog c({.url = srv.url() + "/api.json", .cache_path = cache, .ttl = ttl});
    ASSERT_FALSE(c.Load(ctx));
    EXPECT_TRUE(c.Provider("acme"));
    EXPECT_EQ(srv.Requests().size(), 1u);
    // A strict comparison holds because the install time is set to TTL plus one nanosecond ago, so
    // the catalogue itself also counts as expired.
    EXPECT_GT(std::chrono::system_clock::now() - c.FetchedAt(), ttl);
  }
  {  // TTL 0: never fresh, fetched first, the cache only a fallback
    Catalog c({.url = srv.url() + "/api.json", .cache_path = cache});
    ASSERT_FALSE(c.Load(ctx));
    // The count runs on from the block before, as all blocks share one server: one earlier request
    // plus this one.
    EXPECT_EQ(srv.Requests().size(), 2u);
  }
  {  // no cache and a failing fetch: the fetch's error
    Catalog c({.url = srv.url() + "/api.json", .cache_path = dir.path() + "/none.json", .ttl = ttl});
    base::Error err = c.Load(ctx);
    EXPECT_TRUE(base::Is(err, ErrCatalogUnavailable));
    EXPECT_EQ(err.message(), "runtime: model catalog unavailable: catalog returned 500: down");
    EXPECT_FALSE(c.Provider("acme"));
  }
}

TEST(CatalogTest, LoadRefreshesAStaleCacheFromTheNetwork) {
  FakeHttpServer srv;
  srv.Reply("GET", "/api.json", {.body = R"({"fresh":{"api":"http://fresh"}})"});
  TempDir dir;
  std::string cache = dir.path() + "/catalog.json";
  ASSERT_FALSE(base::testsupport::WriteFile(cache, ReadGoldenFile(kFixture)));
  age(cache, std::chrono::hours(2));
  Catalog c({.url = srv.url() + "/api.json", .cache_path = cache, .ttl = std::chrono::hours(1)});
  ASSERT_FALSE(c.Load(base::Context::Background()));
  EXPECT_TRUE(c.Provider("fresh"));
  // Installing a fetched document replaces the whole table; nothing from the old cache is merged
  // in.
  EXPECT_FALSE(c.Provider("acme"));
  EXPECT_EQ(*base::ReadFile(cache), R"({"fresh":{"api":"http://fresh"}})");
}

TEST(CatalogTest, MergeKeepsStoredValuesThatTheIncomingOnesDoNotOverride) {
  Catalog c;
  ASSERT_FALSE(c.LoadFromJSON(ReadGoldenFile(kFixture)));
  // Taken before the merge, to check at the end that the shared model table was not changed in
  // place.
  auto before = c.Provider("acme");
  auto models = std::make_shared<std::map<std::string, CatalogModel>>();
  (*models)["zeta-2"] = CatalogModel{.name = " ", .reasoning = false, .limit = {.context = 0, .output = 16384},
                                     .cost = {.input = 0, .cache_read = 0.3}};
  (*models)["new-3"] = CatalogModel{.name = "New"};
  // The key " ACME" normalises to the stored provider, so this updates it; "Fresh" matches nothing
  // and is added.
  c.MergeProviders({{" ACME", CatalogProvider{.api = "https://other.test", .models = models}},
                    {"Fresh", CatalogProvider{.npm = "@ai-sdk/groq"}}});

  auto zeta = c.Model("acme", "zeta-2");
  ASSERT_TRUE(zeta);
  // A blank name, a false flag and a zero number count as not given, so the stored values stay.
  // Real values win: output goes from 8192 to 16384, while the input price of 0 leaves 3 in place.
  // A merge therefore cannot clear a field this way.
  EXPECT_EQ(zeta->name, "Zeta 2");
  EXPECT_TRUE(zeta->reasoning);
  EXPECT_EQ(zeta->limit.context, 200000);
  EXPECT_EQ(zeta->limit.output, 16384);
  EXPECT_EQ(zeta->cost.input, 3);
  EXPECT_EQ(zeta->cost.cache_read, 0.3);
  EXPECT_TRUE(c.Model("acme", "new-3"));
  EXPECT_EQ(c.API("acme"), "https://other.test");
  EXPECT_EQ(c.APIKeyEnv("acme"), "ACME_API_KEY");  // an empty incoming env list keeps the stored one
  EXPECT_EQ(c.NPM("fresh"), "@ai-sdk/groq");
  // A record handed out before the merge still sees its own model table.
  EXPECT_EQ(before->models->size(), 2u);
  // The merge built a new model table for the provider, so the old copy keeps two models and the
  // old limit.
  EXPECT_EQ(before->models->at("zeta-2").limit.output, 8192);
}

}  // namespace
}  // namespace vantry::runtime
