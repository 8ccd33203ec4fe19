#include "base/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include <zlib.h>

#include "base/testsupport/fake_http_server.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;
using testsupport::StreamedReply;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port that nothing listens on: bound, read, closed.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  return ntohs(addr.sin_port);
}

class HttpTest : public ::testing::Test {
 protected:
  // Bounds every test so that a regression fails instead of hanging.
  ~HttpTest() override { bound_.second(); }

  HttpRequest Get(const std::string& path) { return {.method = "GET", .url = server_.url() + path}; }

  std::unique_ptr<HttpBodyStream> OpenStream(const std::string& path, StreamedReply reply,
                                             const Context* ctx = nullptr,
                                             const HttpClient* client = nullptr) {
    server_.Stream("GET", path, std::move(reply));
    auto s = (client ? *client : client_).Stream(ctx ? *ctx : ctx_, Get(path));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  std::pair<Context, CancelFunc> bound_ = WithTimeout(Context::Background(), std::chrono::seconds(30));
  const Context& ctx_ = bound_.first;
  FakeHttpServer server_;
  HttpClient client_;
};

TEST_F(HttpTest, SendsRequestsAsGiven) {
  struct Case {
    HttpRequest req;
    FakeReply reply;
    std::string want_path, want_query, want_content_length;
  };
  std::vector<Case> cases = {
      {{.url = "/v1/models?page=2&q=a%2Fb", .headers = {{"X-Trace", "t1"}, {"Empty", ""}}},
       {.status = 200, .headers = {{"X-Reply", "r"}}, .body = "[]"},
       "/v1/models", "page=2&q=a%2Fb", ""},
      {{.method = "POST", .url = "/v1/chat", .headers = {{"Content-Type", "application/json"}},
        .body = std::string("{\"a\":1}\0\xff", 9)},
       {.status = 500, .body = "boom"},
       "/v1/chat", "", "9"},
      {{.method = "PUT", .url = "/put"}, {.status = 204}, "/put", "", "0"},
      {{.method = "DELETE", .url = "/files/a%20b"}, {.status = 200, .body = "gone"}, "/files/a%20b",
       "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    SCOPED_TRACE(c.req.method + " " + c.req.url);
    server_.Reply(c.req.method, c.want_path, c.reply);
    c.req.url = server_.url() + c.req.url;
    auto resp = client_.Do(ctx_, c.req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, c.reply.status);
    EXPECT_EQ(resp->body, c.reply.body);
    EXPECT_FALSE(resp->truncated);
    for (const HttpHeader& h : c.reply.headers) EXPECT_EQ(resp->Header(h.name), h.value);

    auto got = server_.Requests().at(i);
    EXPECT_EQ(got.method, c.req.method);
    EXPECT_EQ(got.path, c.want_path);
    EXPECT_EQ(got.query, c.want_query);
    EXPECT_EQ(got.body, c.req.body);
    EXPECT_EQ(got.Header("Content-Length"), c.want_content_length);
    EXPECT_EQ(got.Header("User-Agent"), "Go-http-client/1.1");
    for (const char* absent : {"Accept", "Expect", "Authorization"}) {
      EXPECT_EQ(got.Header(absent), "") << absent;
    }
    for (const HttpHeader& h : c.req.headers) EXPECT_EQ(got.Header(h.name), h.value) << h.name;
    if (c.req.headers.empty()) {
      EXPECT_EQ(got.Header("Content-Type"), "");
    }
  }
  EXPECT_EQ(HeaderValue(server_.Requests()[0].headers, "x-trace"), "t1");
}

// As Go's Request.Write, the client frames the message itself: Host, Content-Length,
// Transfer-Encoding and Trailer among the request's headers are not sent, so
// that no header can cut the body short or smuggle a second request in.
TEST_F(HttpTest, FramingHeadersComeFromTheRequest) {
  server_.Reply("POST", "/framed", {.body = "ok"});
  auto resp = client_.Do(ctx_, {.method = "POST",
                                .url = server_.url() + "/framed",
                                .headers = {{"Content-Length", "1"},
                                            {"transfer-encoding", "chunked"},
                                            {"Host", "elsewhere.example"},
                                            {"Trailer", "X-Sum"}},
                                .body = "abcdef"});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "abcdef");
  EXPECT_EQ(got[0].Header("Content-Length"), "6");
  EXPECT_EQ(got[0].Header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(got[0].Header("Transfer-Encoding"), "");
  EXPECT_EQ(got[0].Header("Trailer"), "");
}

TEST_F(HttpTest, BasicAuthentication) {
  HttpRequest req = Get("/auth");
  req.basic_auth = BasicAuth{"ostrel", "to:ken"};
  ASSERT_TRUE(client_.Do(ctx_, req).ok());
  req.basic_auth.reset();
  req.url = "http://bot:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/auth";
  ASSERT_TRUE(client_.Do(ctx_, req).ok());
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("Authorization"), "Basic b3N0cmVsOnRvOmtlbg==");  // ostrel:to:ken
  EXPECT_EQ(got[1].Header("Authorization"), "Basic Ym90OnMzY3JldA==");      // bot:s3cret
}

TEST_F(HttpTest, LargePostHasNoExpectHeader) {
  std::string body(3 << 20, 'x');
  for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  server_.Reply("POST", "/upload", {.status = 201});
  auto resp = client_.Do(ctx_, {.method = "POST", .url = server_.url() + "/upload", .body = body});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  auto got = server_.Requests().at(0);
  EXPECT_EQ(got.Header("Expect"), "");
  EXPECT_TRUE(got.body == body);
}

TEST_F(HttpTest, BodyLimit) {
  server_.Reply("GET", "/ten", {.body = "0123456789"});
  struct Case {
    std::size_t limit;
    std::string body;
    bool truncated;
  };
  for (const Case& c : {Case{100, "0123456789", false}, Case{10, "0123456789", false},
                        Case{4, "0123", true}, Case{0, "", true}}) {
    SCOPED_TRACE(c.limit);
    auto resp = client_.Do(ctx_, Get("/ten"), c.limit);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(resp->truncated, c.truncated);
  }
}

TEST_F(HttpTest, CompressedReplyIsDecoded) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  server_.Reply("GET", "/big", {.headers = {{"Content-Type", "text/plain"}}, .body = text});
  auto resp = client_.Do(ctx_, Get("/big"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(server_.Requests().at(0).Header("Accept-Encoding"), "gzip");
  EXPECT_TRUE(resp->body == text);
  EXPECT_EQ(resp->Header("Content-Encoding"), "");

  // A reply compressed once and sent as it stands, as vendors send theirs.
  server_.Reply("GET", "/packed",
                {.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
                 .body = testsupport::Gzip(text)});
  resp = client_.Do(ctx_, Get("/packed"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_TRUE(resp->body == text);
  EXPECT_EQ(resp->Header("Content-Encoding"), "");
  EXPECT_EQ(resp->Header("Content-Length"), "");
  EXPECT_EQ(resp->Header("Content-Type"), "application/json");
}

// What callers see of an encoded reply, whole or streamed: the body decoded
// by every coding the client knows (the coding headers dropped only for a
// plain gzip), a truncated gzip body taken as it is, and the errors of a body
// that does not decode.
TEST_F(HttpTest, EncodedReplies) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string gz = testsupport::Gzip(text);
  std::string corrupt = gz;
  for (std::size_t i = 20; i < 40; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x55);
  std::string zlib(compressBound(text.size()), '\0');
  uLongf zlib_size = zlib.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlib.data()), &zlib_size,
                     reinterpret_cast<const Bytef*>(text.data()), text.size()),
            Z_OK);
  zlib.resize(zlib_size);
  const std::string kUnencoding = "Error while processing content unencoding: ";
  struct Case {
    std::string encoding, body;
    std::string want_body, want_error;
    bool keeps_headers;
  };
  const std::vector<Case> cases = {
      {"gzip", gz, text, "", false},
      {"GZIP", gz, text, "", false},
      {"x-gzip", gz, text, "", true},
      {"deflate", zlib, text, "", true},
      {"identity", text, text, "", true},
      {"gzip, gzip", testsupport::Gzip(gz), text, "", true},
      {"gzip", "", "", "", false},
      {"gzip", gz.substr(0, gz.size() - 4), text, "", false},
      {"gzip", gz.substr(0, gz.size() / 2), "", "", false},
      {"gzip", corrupt, "", kUnencoding + "invalid bit length repeat", false},
      {"gzip", "hello", "", kUnencoding + "incorrect header check", false},
      {"gzip", gz + "trailing", "", "Failed writing received data to disk/application", false},
      {"foo", text, "",
       "Unrecognized content encoding type. libcurl understands deflate, gzip, br, zstd content encodings.",
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.encoding + " #" + std::to_string(i));
    const std::string path = "/enc" + std::to_string(i);
    server_.Reply("GET", path,
                  {.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", c.encoding}},
                   .body = c.body});
    auto resp = client_.Do(ctx_, Get(path));
    auto stream = client_.Stream(ctx_, Get(path));
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    auto all = (*stream)->ReadAll(1 << 20);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().message(), "Get \"" + server_.url() + path + "\": " + c.want_error);
      ASSERT_FALSE(all.ok());
      EXPECT_EQ(all.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    ASSERT_TRUE(all.ok()) << all.error().message();
    if (c.want_body.empty() && !c.body.empty()) {
      // Cut short: what was decoded, without an error.
      EXPECT_TRUE(text.starts_with(resp->body));
      EXPECT_GT(resp->body.size(), 0u);
    } else {
      EXPECT_TRUE(resp->body == c.want_body);
    }
    EXPECT_TRUE(*all == resp->body);
    EXPECT_EQ(resp->Header("Content-Encoding"), c.keeps_headers ? c.encoding : "");
    EXPECT_EQ(resp->Header("Content-Length") != "", c.keeps_headers);
    EXPECT_EQ((*stream)->Header("Content-Encoding"), resp->Header("Content-Encoding"));
  }
}

TEST_F(HttpTest, Redirects) {
  server_.Redirect("GET", "/old", 302, "/new");
  server_.Reply("GET", "/new", {.body = "moved here"});
  server_.Redirect("GET", "/loop", 307, "/loop");

  auto resp = client_.Do(ctx_, Get("/old"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("location"), "/new");
  EXPECT_EQ(server_.Requests().size(), 1u);

  HttpClient following({.follow_redirects = true});
  resp = following.Do(ctx_, Get("/old"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "moved here");
  EXPECT_EQ(server_.Requests().size(), 3u);

  resp = following.Do(ctx_, Get("/loop"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.error(), ErrTooManyRedirects)) << resp.error().message();
  EXPECT_EQ(resp.error().message(),
            "Get \"" + server_.url() + "/loop\": stopped after 10 redirects");
}

TEST_F(HttpTest, RefusesBadRequestsBeforeSending) {
  struct Case {
    HttpRequest req;
    std::string want;
    bool invalid_header;
  };
  std::string u = server_.url() + "/x";
  std::vector<Case> cases = {
      {{.url = u, .headers = {{"X-Key", "secret\r\nX-Evil: 1"}}},
       "Get \"" + u + "\": net/http: invalid header field value for \"X-Key\"", true},
      {{.url = u, .headers = {{"X-Key", std::string("sec\0ret", 7)}}},
       "Get \"" + u + "\": net/http: invalid header field value for \"X-Key\"", true},
      {{.method = "POST", .url = u, .headers = {{"X-Evil\n", "v"}}},
       "Post \"" + u + "\": net/http: invalid header field name \"X-Evil\\n\"", true},
      {{.url = u, .headers = {{"Bad Name", "v"}}},
       "Get \"" + u + "\": net/http: invalid header field name \"Bad Name\"", true},
      {{.url = u, .headers = {{"", "v"}}}, "Get \"" + u + "\": net/http: invalid header field name \"\"",
       true},
      {{.method = "GET\r\n", .url = u}, "net/http: invalid method \"GET\\r\\n\"", false},
      {{.url = "ftp://127.0.0.1/x"}, "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto resp = client_.Do(ctx_, c.req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(), c.want);
    EXPECT_EQ(Is(resp.error(), ErrInvalidHeader), c.invalid_header);
    EXPECT_THAT(resp.error().message(), Not(HasSubstr("secret")));
    EXPECT_TRUE(CheckRequest(c.req));
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(CheckRequest(Get("/fine")));
  EXPECT_TRUE(CheckRequest({.url = "not a url"}));
  // The URLs Go's NewRequest accepts and only sending refuses are told by identity.
  EXPECT_TRUE(Is(CheckRequest({.url = "ftp://127.0.0.1/x"}), ErrUnsupportedScheme));
  EXPECT_FALSE(Is(CheckRequest({.url = "not a url"}), ErrUnsupportedScheme));
}

TEST_F(HttpTest, ErrorTextsMaskSecrets) {
  std::string host = "127.0.0.1:" + std::to_string(ClosedPort());
  auto resp = client_.Do(ctx_, {.method = "POST",
                                .url = "http://user:secret@" + host + "/v1?key=AIzaKEY&alt=sse",
                                .headers = {{"Authorization", "Bearer tok-123"}}});
  ASSERT_FALSE(resp.ok());
  std::string msg = resp.error().message();
  EXPECT_THAT(msg, HasSubstr("Post \"http://user:xxxxx@" + host + "/v1?key=xxxxx&alt=xxxxx\": "));
  for (const char* secret : {"secret", "AIzaKEY", "tok-123"}) EXPECT_THAT(msg, Not(HasSubstr(secret)));

  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://api.example.com/v1/chat", "https://api.example.com/v1/chat"},
           {"https://u@h/p", "https://u@h/p"},
           {"https://u:@h/p", "https://u:xxxxx@h/p"},
           {"https://u:p@ss@h/p?", "https://u:xxxxx@h/p?"},
           {"http://h/p?a=1&b&c=#frag?x=1", "http://h/p?a=xxxxx&b&c=#frag?x=1"},
           {"http://h?token=t", "http://h?token=xxxxx"},
       }) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  }
}

TEST_F(HttpTest, ReadsEventStreamOnDemand) {
  // The server holds back everything after the second chunk until released:
  // the first lines must arrive before the rest of the body exists.
  auto s = OpenStream("/sse", {.headers = {{"Content-Type", "text/event-stream"}},
                               .chunks = {"data: one\r\n\r\n", "data: two\n", "\n", "data: thr",
                                          "ee\r\n\n:last without newline"},
                               .hold_before = 2});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status(), 200);
  EXPECT_EQ(s->Header("content-type"), "text/event-stream");
  std::vector<std::string> got;
  auto next = [&] {
    auto line = s->ReadLine(1024);
    EXPECT_TRUE(line.ok()) << line.error().message();
    if (line.ok() && *line) got.push_back(**line);
    return line.ok() && line->has_value();
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next());
  EXPECT_EQ(got, (std::vector<std::string>{"data: one", "", "data: two"}));
  server_.Release();
  while (next()) {
  }
  EXPECT_EQ(got, (std::vector<std::string>{"data: one", "", "data: two", "", "data: three", "",
                                           ":last without newline"}));
  auto after = s->ReadLine(1024);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

TEST_F(HttpTest, LineLimit) {
  struct Case {
    std::string body;
    std::size_t max;
    std::vector<std::string> lines;
    bool too_long;
  };
  std::string big(200000, 'y');
  for (const Case& c : std::vector<Case>{
           {"short\n0123456789\n", 10, {"short", "0123456789"}, false},
           {"0123456789\r\n", 10, {"0123456789"}, false},
           {"0123456789", 10, {"0123456789"}, false},
           {"short\n01234567890\n", 10, {"short"}, true},
           {"01234567890", 10, {}, true},
           {big + "\nend\n", big.size(), {big, "end"}, false},
           {big + "\nend\n", 1 << 16, {}, true},
       }) {
    SCOPED_TRACE(c.body.substr(0, 20));
    // One byte per chunk for the short cases: a line spans many reads.
    StreamedReply reply;
    if (c.body.size() < 100) {
      for (char ch : c.body) reply.chunks.emplace_back(1, ch);
    } else {
      reply.chunks = {c.body};
    }
    auto s = OpenStream("/lines", reply);
    ASSERT_TRUE(s);
    std::vector<std::string> got;
    Error err;
    for (;;) {
      auto line = s->ReadLine(c.max);
      if (!line.ok()) {
        err = line.error();
        break;
      }
      if (!*line) break;
      got.push_back(**line);
    }
    EXPECT_TRUE(got == c.lines);
    EXPECT_EQ(Is(err, ErrLineTooLong), c.too_long) << err.message();
    if (c.too_long) {
      EXPECT_TRUE(Is(s->ReadLine(c.max).error(), ErrLineTooLong));
    }
  }
}

TEST_F(HttpTest, TruncatedBodyIsAnError) {
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    StreamedReply reply{.chunks = {"partial line\nand more"}, .end = StreamedReply::End::kAbort};
    if (!chunked) reply.content_length = 100;
    server_.Stream("GET", "/cut", reply);

    auto resp = client_.Do(ctx_, Get("/cut"));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(Is(resp.error(), ErrUnexpectedEOF)) << resp.error().message();
    EXPECT_EQ(resp.error().message(), "Get \"" + server_.url() + "/cut\": unexpected EOF");

    auto s = client_.Stream(ctx_, Get("/cut"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto line = (*s)->ReadLine(100);
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(**line, "partial line");
    line = (*s)->ReadLine(100);
    ASSERT_FALSE(line.ok());
    EXPECT_TRUE(Is(line.error(), ErrUnexpectedEOF)) << line.error().message();

    s = client_.Stream(ctx_, Get("/cut"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ((*s)->ReadAtMost(4096), "partial line\nand more");
    s = client_.Stream(ctx_, Get("/cut"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(Is((*s)->ReadAll(4096).error(), ErrUnexpectedEOF));
  }
}

TEST_F(HttpTest, ReadAndReadAll) {
  auto s = OpenStream("/bytes", {.chunks = {"abc", "defgh", "ij"}});
  ASSERT_TRUE(s);
  auto first = s->Read(2);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "ab");
  auto rest = s->ReadAll(5);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "cdefg");
  std::string tail;
  for (;;) {
    auto r = s->Read(100);
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (r->empty()) break;
    tail += *r;
  }
  EXPECT_EQ(tail, "hij");
  s->Close();
  EXPECT_TRUE(Is(s->Read(1).error(), ErrBodyClosed));
}

// A request given to the stream to keep is sent from there, never copied: its
// body arrives whole though the caller's request is gone.
TEST_F(HttpTest, StreamSendsTheBodyOfARequestItKeeps) {
  const std::string body(300000, 'b');
  server_.Reply("POST", "/kept", {.status = 200, .body = "ok"});
  std::unique_ptr<HttpBodyStream> s;
  {
    HttpRequest req{.method = "POST", .url = server_.url() + "/kept", .body = body};
    auto opened = client_.Stream(ctx_, std::move(req));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    s = std::move(*opened);
  }
  auto reply = s->ReadAll(10);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "ok");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].body, body);
}

TEST_F(HttpTest, CancelMidStreamFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(ctx_);
  auto s = OpenStream("/hang", {.chunks = {"data: first\n"}, .end = StreamedReply::End::kHang}, &ctx);
  ASSERT_TRUE(s);
  auto line = s->ReadLine(100);
  ASSERT_TRUE(line.ok());
  std::latch reading(1);
  std::jthread canceller([&, cancel = cancel] {
    reading.wait();
    cancel();
  });
  reading.count_down();
  line = s->ReadLine(100);
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(Is(line.error(), ErrCanceled)) << line.error().message();
}

TEST_F(HttpTest, DeadlinesBoundStreams) {
  auto hanging = [] { return StreamedReply{.chunks = {"data: first\n"}, .end = StreamedReply::End::kHang}; };
  {
    SCOPED_TRACE("context deadline while reading");
    auto [ctx, cancel] = WithTimeout(ctx_, milliseconds(100));
    auto s = OpenStream("/hang", hanging(), &ctx);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->ReadLine(100).ok());
    auto line = s->ReadLine(100);
    ASSERT_FALSE(line.ok());
    EXPECT_TRUE(Is(line.error(), ErrDeadlineExceeded)) << line.error().message();
  }
  {
    SCOPED_TRACE("context deadline in Do");
    auto [ctx, cancel] = WithTimeout(ctx_, milliseconds(100));
    auto resp = client_.Do(ctx, Get("/hang"));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded));
    EXPECT_EQ(resp.error().message(), "Get \"" + server_.url() + "/hang\": context deadline exceeded");
  }
  {
    SCOPED_TRACE("client time-out while reading");
    HttpClient quick({.timeout = milliseconds(100)});
    auto s = OpenStream("/hang", hanging(), nullptr, &quick);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->ReadLine(100).ok());
    auto line = s->ReadLine(100);
    ASSERT_FALSE(line.ok());
    EXPECT_TRUE(Is(line.error(), ErrDeadlineExceeded)) << line.error().message();
    EXPECT_THAT(line.error().message(), HasSubstr("Client.Timeout"));
  }
  {
    SCOPED_TRACE("client time-out awaiting headers");
    HttpClient quick({.timeout = milliseconds(100)});
    server_.Reply("POST", "/slow", {.hold = true});
    auto resp = quick.Do(ctx_, {.method = "POST", .url = server_.url() + "/slow"});
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().message();
    EXPECT_THAT(resp.error().message(), HasSubstr("Post \"" + server_.url() + "/slow\": context deadline exceeded (Client.Timeout"));
  }
  {
    SCOPED_TRACE("a client time-out too long to add to now bounds nothing");
    HttpClient patient({.timeout = Clock::duration::max()});
    server_.Reply("GET", "/ok", {.body = "fine"});
    auto resp = patient.Do(ctx_, Get("/ok"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->body, "fine");
  }
}

TEST_F(HttpTest, EarlyCloseAbortsTheTransfer) {
  auto s = OpenStream("/hang", {.chunks = {"data: first\n"}, .end = StreamedReply::End::kHang});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ReadLine(100).ok());
  s->Close();
  s->Close();
  EXPECT_TRUE(Is(s->ReadLine(100).error(), ErrBodyClosed));
  // The client stays usable after an aborted transfer.
  server_.Reply("GET", "/after", {.body = "ok"});
  auto resp = client_.Do(ctx_, Get("/after"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "ok");
}

TEST_F(HttpTest, CanceledContext) {
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  auto resp = client_.Do(ctx, Get("/x"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_EQ(resp.error().message(), "Get \"" + server_.url() + "/x\": context canceled");
  EXPECT_TRUE(server_.Requests().empty());

  // Lines already received are not handed out once the context has ended.
  auto [ctx2, cancel2] = WithCancel(ctx_);
  auto s = OpenStream("/two", {.chunks = {"one\ntwo\n"}, .end = StreamedReply::End::kHang}, &ctx2);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ReadLine(100).ok());
  cancel2();
  EXPECT_TRUE(Is(s->ReadLine(100).error(), ErrCanceled));
}

TEST_F(HttpTest, ReusesConnections) {
  server_.Default({.body = "pong"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_.Do(ctx_, Get("/ping")).ok());
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);
  EXPECT_EQ(got[1].remote_port, got[2].remote_port);
}

// One connection serves every borrower of the same origin and options, and no
// credential stays with it.
TEST_F(HttpTest, SharedClientsAreKeyedByOriginAndOptions) {
  server_.Default({.body = "pong"});
  const std::string port = std::to_string(server_.port());
  const HttpClientOptions opts{.timeout = std::chrono::seconds(7)};
  HttpRequest with_auth = Get("/one");
  with_auth.basic_auth = BasicAuth{"user", "secret"};
  ASSERT_TRUE(SharedHttpClient(server_.url() + "/v1", opts).Do(ctx_, with_auth).ok());
  for (const std::string& same : {"HTTP://someone:pw@127.0.0.1:" + port + "/other?q=1",
                                  "http://127.0.0.1:" + port}) {
    ASSERT_TRUE(SharedHttpClient(same, opts).Do(ctx_, Get("/two")).ok());
  }
  ASSERT_TRUE(SharedHttpClient(server_.url(), {.timeout = std::chrono::seconds(8)})
                  .Do(ctx_, Get("/three"))
                  .ok());
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].remote_port, got[0].remote_port);
  EXPECT_EQ(got[2].remote_port, got[0].remote_port);
  EXPECT_EQ(got[1].Header("Authorization"), "");
  EXPECT_NE(got[3].remote_port, got[0].remote_port);
}

TEST_F(HttpTest, LargeStreamReadSlowly) {
  // Far more than the client buffers: the transfer must pause and resume
  // without losing or repeating a byte.
  StreamedReply reply;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    std::string line = std::to_string(i) + ":" + std::string(700 + i % 300, static_cast<char>('a' + i % 26));
    want += line + "\n";
    if (reply.chunks.empty() || reply.chunks.back().size() > 40000) reply.chunks.emplace_back();
    reply.chunks.back() += line + "\n";
  }
  auto s = OpenStream("/big", reply);
  ASSERT_TRUE(s);
  std::string got;
  for (;;) {
    auto line = s->ReadLine(4096);
    ASSERT_TRUE(line.ok()) << line.error().message();
    if (!*line) break;
    got += **line + "\n";
  }
  EXPECT_TRUE(got == want) << got.size() << " bytes, want " << want.size();
}

TEST_F(HttpTest, SharedClientAcrossThreads) {
  server_.Default({.body = "pong"});
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          auto resp = client_.Do(ctx_, Get("/ping/" + std::to_string(t)));
          if (resp.ok() && resp->body == "pong") ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kCalls);
}

TEST(URLEscapeTest, MatchesGo) {
  std::istringstream golden(ReadFile("base/testdata/http/escape.txt"));
  std::string line;
  int n = 0;
  while (std::getline(golden, line)) {
    std::vector<std::string> cols;
    std::stringstream fields(line);
    for (std::string f; std::getline(fields, f, '\t');) cols.push_back(f);
    cols.resize(3);
    std::string in;
    for (std::size_t i = 0; i + 1 < cols[0].size(); i += 2) {
      in += static_cast<char>(std::stoi(cols[0].substr(i, 2), nullptr, 16));
    }
    SCOPED_TRACE(cols[0]);
    EXPECT_EQ(URLPathEscape(in), cols[1]);
    EXPECT_EQ(URLQueryEscape(in), cols[2]);
    ++n;
  }
  EXPECT_GT(n, 10);
}

TEST(MultipartWriterTest, MatchesGo) {
  MultipartWriter w;
  ASSERT_FALSE(w.SetBoundary("fixed-boundary.0123456789"));
  w.WriteField("model", "whisper-1");
  w.WriteField("na\"me\\x", "line1\r\nline2");
  w.WriteField("timestamp_granularities[]", "segment");
  w.WriteFile("file", "audio \"1\".mp3", std::string("ID3\0\1binary", 11));
  EXPECT_TRUE(w.SetBoundary("late"));
  EXPECT_EQ(w.FormDataContentType() + "\n" + w.Finish(), ReadFile("base/testdata/http/multipart.txt"));

  MultipartWriter empty;
  ASSERT_FALSE(empty.SetBoundary("b"));
  EXPECT_EQ(empty.Finish(), ReadFile("base/testdata/http/multipart_empty.txt"));

  MultipartWriter a, b;
  EXPECT_THAT(a.Boundary(), ::testing::MatchesRegex("[0-9a-f]{60}"));
  EXPECT_NE(a.Boundary(), b.Boundary());
  EXPECT_EQ(a.FormDataContentType(), "multipart/form-data; boundary=" + a.Boundary());
  for (const char* bad : {"", "has\"quote", "ends with space "}) {
    EXPECT_TRUE(a.SetBoundary(bad)) << bad;
  }
  ASSERT_FALSE(a.SetBoundary("with space"));
  EXPECT_EQ(a.FormDataContentType(), "multipart/form-data; boundary=\"with space\"");
}

}  // namespace
}  // namespace base
