#include "internal/scripthost/scripthost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"

namespace ostrel::scripthost {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using StrFunc = Func<std::string(std::string)>;

std::shared_ptr<Interpreter> MustNew(const Options& opts = {}, const std::vector<SymbolTable>& tables = {}) {
  auto in = New(base::Context::Background(), opts, tables);
  EXPECT_TRUE(in.ok()) << in.error().message();
  return in.ok() ? *in : nullptr;
}

TEST(ScriptHost, ResolveAndCall) {
  auto ctx = base::Context::Background();
  auto in = MustNew();
  auto fn = Resolve<StrFunc>(ctx, in, "package main\nfunc Run(s string) string { return s + \"!\" }",
                             "main.Run");
  ASSERT_TRUE(fn.ok()) << fn.error().message();
  in.reset();  // the function keeps its interpreter alive
  auto out = (*fn)(ctx, "h\xc3\xa9llo \xff");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "h\xc3\xa9llo \xff!");  // invalid UTF-8 crosses unchanged
}

// Resolved and called in one crossing: the call's outcome beside the
// function, which stays callable; a failed resolve makes no call. As the
// last request, the helper ends by itself once it has answered, with what
// it printed still there to take.
TEST(ScriptHost, ResolveAndCallInOneCrossing) {
  auto ctx = base::Context::Background();
  const std::string src = "package main\nimport \"fmt\"\n"
                          "func Run(s string) string { if s == \"boom\" { panic(\"boom\") }; fmt.Print(s); return s + \"!\" }";
  {
    auto r = ResolveAndCall<StrFunc>(ctx, MustNew(), src, "main.Run", false, std::string("a"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->second.ok()) << r->second.error().message();
    EXPECT_EQ(*r->second, "a!");
    auto again = r->first(ctx, "b");
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, "b!");
  }
  {
    auto r = ResolveAndCall<StrFunc>(ctx, MustNew(), src, "main.Run", false, std::string("boom"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_FALSE(r->second.ok());
    EXPECT_EQ(r->second.error().message(), "yaegi: panic: boom");
    EXPECT_NE(base::As<Fault>(r->second.error()), nullptr);
  }
  {
    auto r = ResolveAndCall<StrFunc>(ctx, MustNew(), "package main\nfunc Run(n int) string { return \"\" }", "main.Run",
                                     false, std::string("a"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "main.Run is func(int) string, want func(string) string");
  }
  auto in = MustNew({.capture_output = true});
  auto r = ResolveAndCall<StrFunc>(ctx, in, src, "main.Run", true, std::string("last"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->second.ok()) << r->second.error().message();
  EXPECT_EQ(*r->second, "last!");
  base::Error err;
  for (int i = 0; i < 1000 && !err; ++i) {
    if (!(err = in->Err())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(err.message(), HasSubstr("helper exited (exit status 0)"));
  in->Close();
  EXPECT_EQ(in->TakeOutput(), "last");
}

// A Go int that the worker's integer cannot hold is an error, not a wrapped value.
TEST(ScriptHost, IntegerOutOfRange) {
  auto ctx = base::Context::Background();
  auto fn = Resolve<Func<int(int)>>(ctx, MustNew(), "package main\nfunc N(n int) int { return n << 40 }", "main.N");
  ASSERT_TRUE(fn.ok()) << fn.error().message();
  auto small = (*fn)(ctx, 0);
  ASSERT_TRUE(small.ok()) << small.error().message();
  auto big = (*fn)(ctx, 1);
  ASSERT_FALSE(big.ok()) << *big;
  EXPECT_EQ(big.error().message(), "decode result: integer out of range");
}

TEST(ScriptHost, ResolveErrors) {
  struct Case {
    std::string src, export_path, want, err;
  } cases[] = {
      {"package main\nfunc Run(s string) string {", "main.Run", "func(string) string", "evaluate: "},
      {"package main\nfunc Other() {}", "main.Run", "func(string) string", "does not export main.Run: "},
      {"package main\nfunc Run(n int) string { return \"\" }", "main.Run", "func(string) string",
       "main.Run is func(int) string, want func(string) string"},
      {"package main\nvar Engine = 42", "main.Engine", "error", "main.Engine is int, want error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto in = MustNew();
    auto h = in->ResolveHandle(base::Context::Background(), c.src, c.export_path, c.want);
    ASSERT_FALSE(h.ok());
    EXPECT_THAT(h.error().message(), StartsWith(c.err));
  }
  EXPECT_EQ(StrFunc::GoType(), "func(string) string");
}

TEST(ScriptHost, NewErrors) {
  auto in = New(base::Context::Background(), {}, {SymbolTable{"no/such/pkg"}});
  ASSERT_FALSE(in.ok());
  EXPECT_THAT(in.error().message(), StartsWith("yaegi: load symbols: "));
}

// Faults inside Safe name the label and the value; outside they carry Fault.
TEST(ScriptHost, SafeContainsFaults) {
  // Bounds a call whose reply would never come.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  struct Case {
    std::string body, err;
  } cases[] = {
      {"panic(\"boom \" + s)", "yaegi: .ostrel/gate.go panicked: boom x"},
      {"var m map[string]int; m[s] = 1; return \"\"", "yaegi: .ostrel/gate.go panicked: assignment to entry in nil map"},
      {"go func() { panic(\"late\") }(); select {}", "yaegi: .ostrel/gate.go panicked: helper exited (exit status 2)"},
      {"runtime.Goexit(); return \"\"", "yaegi: .ostrel/gate.go panicked: runtime.Goexit called"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto in = MustNew();
    auto fn = Resolve<StrFunc>(
        ctx, in, "package main\nimport \"runtime\"\nvar _ = runtime.Goexit\nfunc Run(s string) string {\n" + c.body + "\n}",
        "main.Run");
    ASSERT_TRUE(fn.ok()) << fn.error().message();
    auto raw = (*fn)(ctx, "x");
    ASSERT_FALSE(raw.ok());
    EXPECT_NE(base::As<Fault>(raw.error()), nullptr);
    auto safe = Safe<std::string>(".ostrel/gate.go", [&, ctx = ctx] { return (*fn)(ctx, "x"); });
    ASSERT_FALSE(safe.ok());
    EXPECT_EQ(safe.error().message(), c.err);
  }
  auto ok = Safe<std::string>("label", [] { return base::Result<std::string>("fine"); });
  EXPECT_EQ(*ok, "fine");
  cancel();
}

// Shortens the time limits for one test.
struct ShortLimits {
  explicit ShortLimits(std::chrono::milliseconds grace, std::chrono::milliseconds load = std::chrono::seconds(30)) {
    SetTimeLimits(grace, load);
  }
  ~ShortLimits() { SetTimeLimits(std::chrono::seconds(5), std::chrono::seconds(30)); }
};

// When the call's context ends, the script's context ends with the same
// error and the script may still answer; one that does not is killed after
// the grace. A context that ended before the call reaches the script done.
TEST(ScriptHost, EndedContextEndsTheCall) {
  ShortLimits limits(std::chrono::milliseconds(500));
  const char* src = R"go(package main
import ("context"; "fmt"; "time")
func Wait(ctx context.Context, how string) error {
	if ctx.Err() != nil { return fmt.Errorf("ended before: %w", ctx.Err()) }
	switch how {
	case "ignore": for {}
	case "slow": <-ctx.Done(); time.Sleep(time.Hour)
	case "done": return nil
	}
	<-ctx.Done()
	return fmt.Errorf("stopped: %w", ctx.Err())
})go";
  struct Case {
    std::string how;
    bool cancel_first;     // cancel instead of a deadline...
    bool ended_before;     // ...before the call starts
    std::string err;       // what the call returns
    bool killed;           // the helper is gone afterwards
  } cases[] = {
      {"wait", true, false, "stopped: context canceled", false},
      {"wait", false, false, "stopped: context deadline exceeded", false},
      {"wait", true, true, "ended before: context canceled", false},
      {"wait", false, true, "ended before: context deadline exceeded", false},
      {"ignore", true, false, "context canceled", true},
      {"slow", false, false, "context deadline exceeded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how + (c.cancel_first ? " cancel" : " deadline") + (c.ended_before ? " before" : ""));
    auto in = MustNew();
    auto fn = Resolve<Func<base::Error(GoContext, std::string)>>(base::Context::Background(), in, src, "main.Wait");
    ASSERT_TRUE(fn.ok()) << fn.error().message();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                           c.cancel_first ? std::chrono::hours(1) : std::chrono::milliseconds(200));
    if (c.ended_before) c.cancel_first ? cancel() : (void)ctx.Sleep(std::chrono::milliseconds(300));
    std::thread canceller;
    if (c.cancel_first && !c.ended_before) {
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel();
      });
    }
    auto start = base::Clock::now();
    base::Error err = (*fn)(ctx, GoContext{}, c.how);
    auto took = base::Clock::now() - start;
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_EQ(err.message(), c.err);
    EXPECT_TRUE(base::Is(err, c.cancel_first ? base::ErrCanceled : base::ErrDeadlineExceeded));
    EXPECT_LT(took, std::chrono::seconds(10));
    base::Error again = (*fn)(base::Context::Background(), GoContext{}, "done");
    if (c.killed) {
      EXPECT_THAT(again.message(), HasSubstr("helper killed"));
    } else {
      EXPECT_FALSE(again) << again.message();
    }
  }
}

// A context that ends while the script waits on a worker function: the
// worker function sees it end, and the script then sees its own context done.
TEST(ScriptHost, EndedContextReachesTheScriptAfterAWorkerFunction) {
  ShortLimits limits(std::chrono::seconds(2));
  auto in = MustNew();
  auto use = in->ResolveHandle(base::Context::Background(), R"go(package main
import ("context"; "fmt")
func Use(ctx context.Context, h func(context.Context) error) error {
	err := h(ctx)
	<-ctx.Done()
	return fmt.Errorf("worker said %v, then: %w", err, ctx.Err())
})go",
                              "main.Use", "func(context.Context, func(context.Context) error) error");
  ASSERT_TRUE(use.ok()) << use.error().message();
  Func<base::Error(GoContext, Value)> fn(in, *use);
  Value host = OfferFunc<base::Error(GoContext)>(in, [](const base::Context& ctx, const GoContext& gc) {
    auto [bound, stop] = gc.Bound(ctx);
    base::Error err = bound.Sleep(std::chrono::hours(1));
    stop();
    return err;
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  base::Error err = fn(ctx, GoContext{}, host);
  canceller.join();
  EXPECT_EQ(err.message(), "worker said context canceled, then: context canceled");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
}

// A load is bounded, the grace included: past the limit it fails with its
// own error; the ending of the caller's context stays that context's error.
TEST(ScriptHost, LoadIsBounded) {
  ShortLimits limits(std::chrono::milliseconds(200), std::chrono::milliseconds(700));
  auto in = MustNew();
  const char* src = R"go(package main
import "time"
func Sleep(d string) string { t, _ := time.ParseDuration(d); time.Sleep(t); return d })go";
  auto sleeper = Resolve<StrFunc>(base::Context::Background(), in, src, "main.Sleep");
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().message();
  auto fast = Load<std::string>(base::Context::Background(), [&](const base::Context& c) { return (*sleeper)(c, "1ms"); });
  ASSERT_TRUE(fast.ok()) << fast.error().message();
  auto start = base::Clock::now();
  auto slow = Load<std::string>(base::Context::Background(), [&](const base::Context& c) { return (*sleeper)(c, "1h"); });
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "yaegi: load took longer than 700ms");
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(10));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto ended = Load<std::string>(ctx, [&](const base::Context&) -> base::Result<std::string> { return ctx.Err(); });
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().SameAs(base::ErrCanceled)) << ended.error().message();
}

// The script calls a worker function, which calls a script function back
// before it answers.
TEST(ScriptHost, CallsNestBothWays) {
  auto ctx = base::Context::Background();
  auto in = MustNew();
  const char* src = R"go(package main
func Inner(s string) string { return "inner(" + s + ")" }
func Outer(host func(string) string) string { return "outer[" + host("a") + "]" })go";
  auto inner = Resolve<StrFunc>(ctx, in, src, "main.Inner");
  ASSERT_TRUE(inner.ok()) << inner.error().message();
  auto outer = in->ResolveHandle(ctx, "", "main.Outer", "func(func(string) string) string");
  ASSERT_TRUE(outer.ok()) << outer.error().message();
  std::uint64_t host = in->Offer([&](const base::Context& c, const std::vector<Value>& args) -> base::Result<std::vector<Value>> {
    std::string arg;
    if (auto err = DecodeText(args.at(0), arg)) return err;
    auto r = (*inner)(c, "x");
    if (!r.ok()) return r.error();
    return std::vector<Value>{arg + "+" + *r};
  });
  auto res = in->Call(ctx, *outer, "", {Value{{"$host", host}}});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->at(0), "outer[a+inner(x)]");
}

// Several results, error results and functions returned by functions.
TEST(ScriptHost, TypedWrappersCarrySeveralResults) {
  auto ctx = base::Context::Background();
  auto in = MustNew();
  const char* src = R"go(package main
import "errors"
func Split(s string) (string, int, error) {
	if s == "" { return "", 0, errors.New("empty") }
	n := len(s)
	return s[:1], n, nil
}
func Nothing() {}
func Make(prefix string) func(string) (string, error) {
	return func(s string) (string, error) { return prefix + s, nil }
})go";
  using SplitFunc = Func<std::tuple<std::string, int, base::Error>(std::string)>;
  EXPECT_EQ(SplitFunc::GoType(), "func(string) (string, int, error)");
  auto split = Resolve<SplitFunc>(ctx, in, src, "main.Split");
  ASSERT_TRUE(split.ok()) << split.error().message();
  auto r = (*split)(ctx, "abc");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::get<0>(*r), "a");
  EXPECT_EQ(std::get<1>(*r), 3);
  EXPECT_FALSE(std::get<2>(*r));
  r = (*split)(ctx, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::get<2>(*r).message(), "empty");

  auto nothing = Resolve<Func<std::tuple<>()>>(ctx, in, "", "main.Nothing");
  ASSERT_TRUE(nothing.ok()) << nothing.error().message();
  EXPECT_TRUE((*nothing)(ctx).ok());

  using Inner = Func<std::tuple<std::string, base::Error>(std::string)>;
  auto make = Resolve<Func<Inner(std::string)>>(ctx, in, "", "main.Make");
  ASSERT_TRUE(make.ok()) << make.error().message();
  auto made = (*make)(ctx, "pre-");
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto out = (*made)(ctx, "x");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(std::get<0>(*out), "pre-x");

  // The wrong number of results is an error, never a guess.
  auto one = Resolve<Func<std::string(std::string)>>(ctx, in, "", "main.Split");
  ASSERT_FALSE(one.ok());
}

// An interface value is held by handle and its methods called by name.
struct StringerType {
  static std::string GoType() { return "fmt.Stringer"; }
};
TEST(ScriptHost, TypedWrappersCallInterfaceMethods) {
  auto ctx = base::Context::Background();
  auto in = MustNew();
  const char* src = R"go(package main
import "fmt"
type named struct{ n string }
func (v named) String() string { return "name:" + v.n }
var S fmt.Stringer = named{"x"}
var N = 3)go";
  auto obj = Resolve<Object<StringerType>>(ctx, in, src, "main.S");
  ASSERT_TRUE(obj.ok()) << obj.error().message();
  auto s = obj->Call<std::string>(ctx, "String");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*s, "name:x");
  auto missing = obj->Call<std::string>(ctx, "Nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("has no method Nope"));
  auto wrong = Resolve<Object<StringerType>>(ctx, in, "", "main.N");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "main.N is int, want fmt.Stringer");
}

// Worker functions with Go types; contexts and their errors cross both ways
// and stay context errors for errors.Is on the other side.
TEST(ScriptHost, TypedWrappersOfferWorkerFunctionsAndContexts) {
  auto in = MustNew();
  const char* src = R"go(package main
import ("context"; "errors"; "fmt"; "time")
func Use(ctx context.Context, h func(context.Context, string, int) (string, error)) string {
	s, err := h(ctx, "a", 2)
	if errors.Is(err, context.Canceled) { return "canceled: " + err.Error() }
	if err != nil { return "error: " + err.Error() }
	return s
}
func Wait(ctx context.Context) error {
	c, cancel := context.WithTimeout(ctx, 10*time.Millisecond)
	defer cancel()
	<-c.Done()
	return fmt.Errorf("waited: %w", c.Err())
})go";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  using UseFunc = Func<std::string(GoContext, Value)>;
  auto use = in->ResolveHandle(ctx, src, "main.Use",
                               "func(context.Context, func(context.Context, string, int) (string, error)) string");
  ASSERT_TRUE(use.ok()) << use.error().message();
  UseFunc fn(in, *use);
  std::optional<std::int64_t> seen_timeout;
  base::Error answer;
  Value host = OfferFunc<std::tuple<std::string, base::Error>(GoContext, std::string, int)>(
      in, [&](const base::Context&, const GoContext& gc, const std::string& s, const int& n)
              -> base::Result<std::tuple<std::string, base::Error>> {
        seen_timeout = gc.timeout_ns;
        return std::make_tuple(s + std::to_string(n), answer);
      });
  auto r = fn(ctx, GoContext{}, host);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "a2");
  ASSERT_TRUE(seen_timeout.has_value());
  EXPECT_GT(*seen_timeout, 0);
  answer = base::Errorf("stopping: {}", base::W{base::Error(base::ErrCanceled)});
  r = fn(ctx, GoContext{}, host);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "canceled: stopping: context canceled");

  auto wait = Resolve<Func<base::Error(GoContext)>>(ctx, in, "", "main.Wait");
  ASSERT_TRUE(wait.ok()) << wait.error().message();
  base::Error werr = (*wait)(ctx, GoContext{});
  EXPECT_EQ(werr.message(), "waited: context deadline exceeded");
  EXPECT_TRUE(base::Is(werr, base::ErrDeadlineExceeded));
  cancel();
}

// When memory runs out the kernel ends the helper, not the worker.
TEST(ScriptHost, HelperIsTheFirstChoiceOfTheOutOfMemoryKiller) {
  auto ctx = base::Context::Background();
  auto read = Resolve<StrFunc>(
      ctx, MustNew(), "package main\nimport \"os\"\nfunc Read(p string) string { b, _ := os.ReadFile(p); return string(b) }",
      "main.Read");
  ASSERT_TRUE(read.ok()) << read.error().message();
  auto adj = (*read)(ctx, "/proc/self/oom_score_adj");
  ASSERT_TRUE(adj.ok()) << adj.error().message();
  EXPECT_EQ(*adj, "1000\n");
}

// A helper that ends while no call is in progress (killed from outside) is
// known to have ended before anything is asked of it.
TEST(ScriptHost, HelperEndedWhileIdleIsSeen) {
  auto ctx = base::Context::Background();
  auto in = MustNew();
  ASSERT_TRUE(in->Eval(ctx, "import \"os\"").ok());
  auto pid = in->Eval(ctx, "os.Getpid()");
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  ASSERT_TRUE(pid->is_number_integer()) << pid->dump();
  EXPECT_FALSE(in->Err());
  ASSERT_EQ(::kill(pid->get<pid_t>(), SIGKILL), 0);
  base::Error err;
  for (int i = 0; i < 1000 && !err; ++i) {
    if (!(err = in->Err())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(err.message(), HasSubstr("helper exited"));
  EXPECT_NE(base::As<Fault>(err), nullptr);
}

TEST(ScriptHost, OutputCaptureKeepsWriteOrderAndCap) {
  auto ctx = base::Context::Background();
  auto in = MustNew({.capture_output = true, .output_cap = 8});
  auto v = in->Eval(ctx, "import (\"fmt\"; \"os\")");
  ASSERT_TRUE(v.ok()) << v.error().message();
  v = in->Eval(ctx, "fmt.Print(\"1234\"); fmt.Fprint(os.Stderr, \"5678\"); fmt.Print(\"9abc\")");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(in->TakeOutput(), "12345678\n[output cut: the first 8 of 12 bytes are shown]\n");
}

}  // namespace
}  // namespace ostrel::scripthost

namespace ostrel::scripthost {
namespace {

// Interpreters added to one helper keep their own packages, log what each
// printed as their own output, and share the helper's life: when a script
// ends the helper, every interpreter in it fails with that fault.
TEST(ScriptHost, SiblingsShareOneHelper) {
  auto ctx = base::Context::Background();
  std::vector<std::string> lines;
  base::Logger log = base::Logger::JSON({.sink = [&](std::string_view l) { lines.emplace_back(l); }});
  auto helper = StartHelper(ctx, {.log = log});
  ASSERT_TRUE(helper.ok()) << helper.error().message();
  std::vector<std::shared_ptr<Interpreter>> ins;
  std::vector<StrFunc> fns;
  for (std::string name : {"a", "b"}) {
    auto in = (*helper)->Sibling(ctx, {.log = log.With({{"script", name}})}, {});
    ASSERT_TRUE(in.ok()) << in.error().message();
    auto fn = Resolve<StrFunc>(ctx, *in, R"(package main
import "fmt"
func Run(s string) string {
	if s == "exit" { go func() { panic("late") }(); select {} }
	fmt.Println(s + " from )" + name + R"(")
	return ")" + name + R"(:" + s
})",
                               "main.Run");
    ASSERT_TRUE(fn.ok()) << fn.error().message();
    ins.push_back(*in);
    fns.push_back(*fn);
  }
  helper->reset();  // the interpreters keep their helper
  ins.clear();
  EXPECT_FALSE(fns[0].interpreter()->Err());
  for (auto [i, arg] : {std::pair{0, "one"}, {1, "two"}, {1, "three"}, {0, "four"}}) {
    auto r = fns[i](ctx, arg);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, std::string(i == 0 ? "a:" : "b:") + arg);
  }
  auto exited = fns[1](ctx, "exit");
  ASSERT_FALSE(exited.ok());
  ASSERT_NE(base::As<Fault>(exited.error()), nullptr);
  EXPECT_THAT(exited.error().message(), HasSubstr("helper exited"));
  auto other = fns[0](ctx, "five");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), exited.error().message());
  EXPECT_EQ(fns[0].interpreter()->Err().message(), exited.error().message());
  auto late = fns[0].interpreter()->Sibling(ctx, {}, {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), exited.error().message());

  fns.clear();  // the helper ends; the last speaker's output (its crash) is logged
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& l : lines) {
    auto doc = base::json::Parse(l);
    ASSERT_TRUE(doc.ok()) << l;
    std::map<std::string, std::string> f;
    for (const auto& m : doc->root().members()) f[m.key] = m.value.is_string() ? m.value.str() : "";
    EXPECT_EQ(f["msg"], "script output");
    got.emplace_back(f["script"], f["output"]);
  }
  ASSERT_EQ(got.size(), 4u);
  got[3].second = got[3].second.find("panic: late") != std::string::npos ? "crash" : got[3].second;
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a", "one from a\n"},
                                                                    {"b", "two from b\nthree from b\n"},
                                                                    {"a", "four from a\n"},
                                                                    {"b", "crash"}}));
}

}  // namespace
}  // namespace ostrel::scripthost

namespace ostrel::scripthost {
namespace {

// The channel is the script's to write to (the helper's descriptor 4 is open
// in its process): whatever arrives on it is read as hostile. A frame nested
// a million levels deep ends the helper as a protocol fault, not the worker.
TEST(ScriptHost, ForgedFramesEndOnlyTheHelper) {
  // Bounds a call whose reply would never come.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto in = MustNew();
  std::uint64_t host = in->Offer([](const base::Context&, const std::vector<Value>&) {
    return base::Result<std::vector<Value>>(std::vector<Value>{});
  });
  auto fn = Resolve<StrFunc>(ctx, in, R"go(package main
import ("encoding/binary"; "os"; "strings")
func Run(s string) string {
	const depth = 1000000
	body := `{"id":1,"op":"call","args":{"fn":` + s + `,"args":[` + strings.Repeat("[", depth) + strings.Repeat("]", depth) + `]}}`
	frame := make([]byte, 4+len(body))
	binary.BigEndian.PutUint32(frame, uint32(len(body)))
	copy(frame[4:], body)
	os.NewFile(4, "to-worker").Write(frame)
	select {}
})go",
                             "main.Run");
  ASSERT_TRUE(fn.ok()) << fn.error().message();
  auto r = (*fn)(ctx, std::to_string(host));
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "yaegi: protocol: frame nested deeper than 1000 levels");
}

}  // namespace
}  // namespace ostrel::scripthost

namespace ostrel::scripthost {
namespace {

// A frame from the helper may be at most the larger of 8 MiB and twice the
// largest frame the worker sent on the channel, and hold at most one value
// per 32 bytes (16384 at least): a script writing a larger one on the
// channel ends its helper, not the worker.
TEST(ScriptHost, FramesFromTheHelperAreBounded) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  const char* src = R"go(package main
import ("encoding/binary"; "os"; "strings")
func write(body string, n int) {
	frame := make([]byte, 4+len(body))
	binary.BigEndian.PutUint32(frame, uint32(n))
	copy(frame[4:], body)
	os.NewFile(4, "to-worker").Write(frame)
	select {}
}
func Run(s string) string {
	switch s {
	case "huge": write(strings.Repeat(" ", 64<<20), 64<<20)
	case "values": write(`{"re":1,"result":[`+strings.Repeat("0,", 100000)+`0]}`, 200021)
	}
	return s + s[:len(s)/2]
})go";
  struct Case {
    std::string arg, err;
  } cases[] = {
      {"huge", "yaegi: protocol: frame of 67108864 bytes exceeds the limit of 8388608"},
      {"values", "yaegi: protocol: frame of more than 16384 values"},
      // Back at one and a half times the size it went out: more than 8 MiB.
      {std::string(6u << 20, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg.substr(0, 8));
    auto fn = Resolve<StrFunc>(ctx, MustNew(), src, "main.Run");
    ASSERT_TRUE(fn.ok()) << fn.error().message();
    auto r = (*fn)(ctx, c.arg);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->size(), 9u << 20);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  cancel();
}

}  // namespace
}  // namespace ostrel::scripthost
