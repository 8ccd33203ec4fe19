// Command taskrecords writes the golden files of the task-run records: how Go
// decodes and re-encodes the task record, the repository entry and the task
// configuration (with its duration text), the task-run request and reply and
// the mounted worktree's task file, and how it writes task events and replies.
// Run from the repository root: GO111MODULE=off go run ./tools/golden/taskrecords
//
// Decoding files hold one case a line: kind, input, output and error text,
// tab-separated and hex-encoded; the output is empty when decoding fails. The
// event and wire files hold a case name and the hex-encoded JSON of that value.
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"strings"
	"time"
)

type Task struct {
	ID             int64  `json:"id"`
	Owner          string `json:"owner"`
	Repo           string `json:"repo"`
	IssueNumber    int    `json:"issue_number"`
	Title          string `json:"title"`
	Body           string `json:"body"`
	Labels         string `json:"labels"`
	Status         string `json:"status"`
	Workflow       string `json:"workflow"`
	Stage          string `json:"stage"`
	Branch         string `json:"branch"`
	Plan           string `json:"plan"`
	Notes          string `json:"notes"`
	PRNumber       int    `json:"pr_number"`
	TokensUsed     int    `json:"tokens_used"`
	Iterations     int    `json:"iterations"`
	Attempt        int    `json:"attempt"`
	ParkReason     string `json:"park_reason"`
	RetryCount     int    `json:"retry_count"`
	WatchCommentID int64  `json:"watch_comment_id"`
	Source         string `json:"source"`
	Identity       string `json:"identity"`
}

// Duration is written and read as Go's duration text.
type Duration time.Duration

func (d Duration) MarshalJSON() ([]byte, error) {
	return json.Marshal(time.Duration(d).String())
}

func (d *Duration) UnmarshalJSON(b []byte) error {
	var s string
	if err := json.Unmarshal(b, &s); err != nil {
		return fmt.Errorf("duration must be a string: %w", err)
	}
	v, err := time.ParseDuration(s)
	if err != nil {
		return err
	}
	*d = Duration(v)
	return nil
}

type Repo struct {
	Owner             string     `json:"owner"`
	Name              string     `json:"name"`
	Base              string     `json:"base"`
	Gate              [][]string `json:"gate"`
	Protect           []string   `json:"protect"`
	Ecosystem         string     `json:"ecosystem"`
	Preflight         [][]string `json:"preflight"`
	TestGlob          string     `json:"test_glob"`
	PersistentStorage bool       `json:"persistent_storage"`
	MaxRetries        int        `json:"max_retries"`
	AllowConcurrent   bool       `json:"allow_concurrent"`
}

type Budgets struct {
	MaxSteps        int      `json:"max_steps"`
	MaxTokens       int      `json:"max_tokens"`
	WallClock       Duration `json:"wall_clock"`
	GateMaxFailures int      `json:"gate_max_failures"`
}

type Dispatch struct {
	Trigger     string            `json:"trigger"`
	AckReaction string            `json:"ack_reaction"`
	Labels      map[string]string `json:"labels"`
}

type Notify struct {
	Webhook string `json:"webhook"`
}

type TaskForge struct {
	Host string `json:"host"`
}

type TaskConfig struct {
	Models       map[string]string `json:"models"`
	Budgets      Budgets           `json:"budgets"`
	Dispatch     Dispatch          `json:"dispatch"`
	DiffCapLines int               `json:"diff_cap_lines"`
	Notify       Notify            `json:"notify"`
	Forge        TaskForge         `json:"forge"`
}

type Provider struct {
	Class     string `json:"class"`
	APIKeyEnv string `json:"api_key_env,omitempty"`
	BaseURL   string `json:"base_url,omitempty"`
}

type Request struct {
	Task      *Task               `json:"task"`
	Repo      Repo                `json:"repo"`
	Cfg       TaskConfig          `json:"cfg"`
	Providers map[string]Provider `json:"providers"`
}

type Response struct {
	Task   *Task  `json:"task"`
	Status string `json:"status"`
	Error  string `json:"error,omitempty"`
}

type TaskPayload struct {
	ID       int64    `json:"id"`
	Owner    string   `json:"owner"`
	Repo     string   `json:"repo"`
	Number   int      `json:"issue_number"`
	Title    string   `json:"title"`
	Body     string   `json:"body"`
	Labels   []string `json:"labels"`
	Workflow string   `json:"workflow"`
	Branch   string   `json:"branch,omitempty"`
	Plan     string   `json:"plan,omitempty"`
}

type Event struct {
	ID       int64          `json:"id,omitempty"`
	At       time.Time      `json:"at"`
	Kind     string         `json:"kind"`
	TaskID   int64          `json:"task_id,omitempty"`
	Repo     string         `json:"repo,omitempty"`
	Issue    int            `json:"issue,omitempty"`
	Workflow string         `json:"workflow,omitempty"`
	Stage    string         `json:"stage,omitempty"`
	Detail   string         `json:"detail,omitempty"`
	Data     map[string]any `json:"data,omitempty"`
}

type testCase struct {
	kind  string
	input string
}

const fullTask = `{"id": 42, "owner": "acme", "repo": "widgets", "issue_number": 12, "title": "Fix <the> bug & more",
  "body": "line1\nline2\t\"quoted\"", "labels": "bug, feature", "status": "running", "workflow": "tdd",
  "stage": "build", "branch": "fix/12-bug", "plan": "1. do it", "notes": "- n1\n- n2\n", "pr_number": 7,
  "tokens_used": 123456789012, "iterations": 9, "attempt": 2, "park_reason": "stage build: boom",
  "retry_count": 1, "watch_comment_id": 9007199254740993, "source": "github", "identity": "bot-a"}`

var taskCases = []testCase{
	{"task", fullTask},
	{"task", `{}`},
	{"task", `null`},
	{"task", `[]`},
	{"task", `{"id": 9223372036854775807, "watch_comment_id": -9223372036854775808}`},
	{"task", `{"id": 9223372036854775808}`},
	{"task", `{"id": "7"}`},
	{"task", `{"id": 1e3}`},
	{"task", `{"issue_number": 1.5}`},
	{"task", `{"ID": 3, "Issue_Number": 4, "PARK_REASON": "x", "id": 5}`},
	{"task", `{"labels": 5, "title": "kept"}`},
	{"task", `{"title": "a\u0000<b>&\u2028", "body": "bad ` + "\xff" + ` utf8", "plan": "\ud800 lone"}`},
	{"task", `{"source": "chat", "unknown": [1, {"x": 2}], "retry_count": null}`},
	{"task", `{"pr_number": -1, "attempt": 2, "identity": true}`},
	{"task", `{"id": 1`},
	{"task", `{"id": 1} x`},
	{"task", ``},
}

var configCases = []testCase{
	{"repo", `{"owner": "acme", "name": "widgets", "base": "develop",
	  "gate": [["go", "vet", "./..."], ["go", "test", "./..."]], "protect": ["_gen.go", ".pb.go"],
	  "ecosystem": "go", "preflight": [["go", "version"]], "test_glob": "*_test.go",
	  "persistent_storage": true, "max_retries": 3, "allow_concurrent": true}`},
	{"repo", `{}`},
	{"repo", `{"gate": null, "protect": null}`},
	{"repo", `{"protect": [null, "x"], "OWNER": "a", "Test_Glob": "t"}`},
	{"repo", `{"gate": "go test"}`},
	{"repo", `{"gate": [["go", 5]]}`},
	{"repo", `{"max_retries": "3"}`},
	{"repo", `{"preflight": [{}]}`},
	{"taskconfig", `{"models": {"planner": "anthropic/claude", "builder": "openai/gpt"},
	  "budgets": {"max_steps": 30, "max_tokens": 200000, "wall_clock": "30m", "gate_max_failures": 4},
	  "dispatch": {"trigger": "@ostrel", "ack_reaction": "eyes", "labels": {"pr": "review", "parked": "review"}},
	  "diff_cap_lines": 400, "notify": {"webhook": "https://hooks.example/x?a=1&b=<2>"},
	  "forge": {"host": "https://git.example"}}`},
	{"taskconfig", `{}`},
	{"taskconfig", `null`},
	{"taskconfig", `{"models": {}, "dispatch": {"labels": {}}}`},
	{"taskconfig", `{"models": null, "dispatch": null, "budgets": null}`},
	{"taskconfig", `{"models": {"a": null}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "1h30m"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "1.5s"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "-2m"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "300ms"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "1µs"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "0"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "2562047h47m16.854775807s"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "9223372036854775808ns"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": 5}}`},
	{"taskconfig", `{"budgets": {"wall_clock": 1800000000000}}`},
	{"taskconfig", `{"budgets": {"wall_clock": null}}`},
	{"taskconfig", `{"budgets": {"wall_clock": ""}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "abc"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "1"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "5x"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": true}}`},
	{"taskconfig", `{"budgets": {"wall_clock": []}}`},
	{"taskconfig", `{"budgets": {"wall_clock": {}}}`},
	{"taskconfig", `{"budgets": {"WALL_CLOCK": "2m"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "1m", "wall_clock": "2m"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "10m"}, "budgets": {"max_steps": 3}}`},
	{"taskconfig", `{"diff_cap_lines": "x", "budgets": {"wall_clock": 5}}`},
	{"taskconfig", `{"budgets": {"wall_clock": 5}, "diff_cap_lines": "x"}`},
	{"taskconfig", `{"budgets": {"max_steps": "x", "wall_clock": "zz"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "1m", "max_steps": "x"}}`},
	{"taskconfig", `{"budgets": {"wall_clock": "bad"}, "models": 5}`},
	{"taskconfig", `{"budgets": "x"}`},
	{"taskconfig", `{"dispatch": {"labels": {"pr": 5}}}`},
	{"taskconfig", `{"models": []}`},
	{"taskconfig", `{"diff_cap_lines": 9007199254740993, "forge": {"host": "h", "type": "github"}}`},
	{"taskconfig", `[]`},
	{"duration", `"30m"`},
	{"duration", `"1h0m0.5s"`},
	{"duration", `5`},
	{"duration", `null`},
	{"duration", `""`},
	{"duration", `" 1m"`},
}

const fullRepo = `{"owner": "acme", "name": "widgets", "base": "develop", "gate": [["go", "test", "./..."]],
  "protect": ["_gen.go"], "ecosystem": "go", "preflight": null, "test_glob": "", "persistent_storage": false,
  "max_retries": 3, "allow_concurrent": false}`

const fullCfg = `{"models": {"planner": "anthropic/claude", "builder": "openai/gpt"},
  "budgets": {"max_steps": 30, "max_tokens": 200000, "wall_clock": "30m", "gate_max_failures": 4},
  "dispatch": {"trigger": "@ostrel", "ack_reaction": "eyes", "labels": {"pr": "review"}},
  "diff_cap_lines": 400, "notify": {"webhook": "https://hooks.example/x?a=1&b=<2>"},
  "forge": {"host": "https://git.example"}}`

var taskrunCases = []testCase{
	{"request", `{"task": ` + fullTask + `, "repo": ` + fullRepo + `, "cfg": ` + fullCfg + `,
	  "providers": {"openai": {"class": "openai", "api_key_env": "OPENAI_API_KEY"},
	  "local": {"class": "openai-compatible", "base_url": "http://127.0.0.1:8080/v1"}}}`},
	{"request", `{}`},
	{"request", `null`},
	{"request", `{"task": null}`},
	{"request", `{"task": {}}`},
	{"request", `{"Task": {"ID": 3}, "REPO": {"Owner": "a"}, "Cfg": {}, "Providers": {}}`},
	{"request", `{"task": {"id": 1}, "task": {"owner": "merged"}}`},
	{"request", `{"task": {"id": 1}, "task": null}`},
	{"request", `{"task": []}`},
	{"request", `{"task": "7"}`},
	{"request", `{"task": {"id": "7"}}`},
	{"request", `{"task": {"id": 1}, "repo": {"gate": "go test"}}`},
	{"request", `{"task": {"id": 1}, "cfg": {"budgets": {"wall_clock": "bad"}}}`},
	{"request", `{"task": {"id": "x"}, "cfg": {"budgets": {"wall_clock": 5}}}`},
	{"request", `{"task": {"id": 1}, "providers": {"a": {"class": 5}}}`},
	{"request", `{"task": {"id": 1}, "providers": {"a": null}}`},
	{"request", `{"task": {"id": 1}, "providers": []}`},
	{"request", `{"task": {"id": 1}, "unknown": {"x": [1]}}`},
	{"request", `[]`},
	{"request", `"task"`},
	{"request", `not json`},
	{"request", ``},
	{"request", `{"task": {"id": 1}} {}`},
	{"response", `{"task": ` + fullTask + `, "status": "pr_open"}`},
	{"response", `{"task": null, "status": "", "error": "decode taskrun request: x"}`},
	{"response", `{"error": ""}`},
	{"response", `{"STATUS": "merged", "Error": "e"}`},
	{"response", `{"status": 5}`},
	{"response", `{}`},
}

var containerCases = []testCase{
	{"task_payload", `{"id": 42, "owner": "acme", "repo": "widgets", "issue_number": 12, "title": "Fix <it>",
	  "body": "b", "labels": ["bug", "feature"], "workflow": "tdd", "branch": "ostrel/issue-12", "plan": "p"}`},
	{"task_payload", `{"id": 42}`},
	{"task_payload", `{}`},
	{"task_payload", `null`},
	{"task_payload", `{"id": 0}`},
	{"task_payload", `{"id": -5}`},
	{"task_payload", `{"id": 9223372036854775807}`},
	{"task_payload", `{"id": 9223372036854775808}`},
	{"task_payload", `{"id": "42"}`},
	{"task_payload", `{"id": 4.2}`},
	{"task_payload", `{"id": 1e3}`},
	{"task_payload", `{"ID": 7, "Issue_Number": 3}`},
	{"task_payload", `{"id": 7, "labels": "bug"}`},
	{"task_payload", `{"id": 7, "labels": []}`},
	{"task_payload", `{"id": 7, "labels": null, "branch": "", "plan": null}`},
	{"task_payload", `{"labels": "bug", "id": 7}`},
	{"task_payload", `{"id": 7, "title": "bad ` + "\xff" + ` \u2028"}`},
	{"task_payload", `[]`},
	{"task_payload", `42`},
	{"task_payload", `{"id": 42`},
	{"task_payload", `{"id": 42} trailing`},
	{"task_payload", `not json`},
	{"task_payload", ``},
}

// Go's names of the types as the worker's packages declare them.
var goNames = strings.NewReplacer(
	"main.TaskPayload", "container.TaskPayload",
	"main.TaskConfig", "config.TaskConfig",
	"main.Task", "store.Task",
	"main.Repo", "config.Repo",
	"main.Budgets", "config.Budgets",
	"main.Dispatch", "config.Dispatch",
	"main.Notify", "config.Notify",
	"main.TaskForge", "config.TaskForge",
	"main.Provider", "agentexec.Provider",
	"main.Duration", "config.Duration",
	"main.", "taskrun.",
)

func run(kind, input string) (string, string) {
	var v interface{}
	pkg := "config."
	switch kind {
	case "task":
		v, pkg = &Task{}, "store."
	case "repo":
		v = &Repo{}
	case "taskconfig":
		v = &TaskConfig{}
	case "duration":
		v = new(Duration)
	case "request":
		v, pkg = &Request{}, ""
	case "response":
		v, pkg = &Response{}, ""
	case "task_payload":
		v, pkg = &TaskPayload{}, ""
	}
	if err := json.Unmarshal([]byte(input), v); err != nil {
		if pkg == "" {
			return "", goNames.Replace(err.Error())
		}
		return "", strings.ReplaceAll(err.Error(), "main.", pkg)
	}
	out, err := json.Marshal(v)
	if err != nil {
		return "", err.Error()
	}
	return string(out), ""
}

func writeCases(path string, cases []testCase) {
	var b strings.Builder
	for _, c := range cases {
		out, errText := run(c.kind, c.input)
		fmt.Fprintf(&b, "%s\t%s\t%s\t%s\n", c.kind, hex.EncodeToString([]byte(c.input)),
			hex.EncodeToString([]byte(out)), hex.EncodeToString([]byte(errText)))
	}
	write(path, b.String())
}

type wireCase struct {
	name  string
	value any
}

func writeWire(path string, cases []wireCase) {
	var b strings.Builder
	for _, c := range cases {
		out, err := json.Marshal(c.value)
		if err != nil {
			panic(err)
		}
		fmt.Fprintf(&b, "%s\t%s\n", c.name, hex.EncodeToString(out))
	}
	write(path, b.String())
}

func write(path, text string) {
	if err := os.WriteFile(path, []byte(text), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

// The events mirror the table of internal/events/events_test.cc by name.
func events() string {
	at := time.Date(2026, 1, 31, 9, 5, 0, 120000000, time.UTC)
	cases := []struct {
		name string
		ev   Event
	}{
		{"full", Event{ID: 7, At: at, Kind: "stage_finish", TaskID: 42, Repo: "acme/widgets", Issue: 12,
			Workflow: "implement", Stage: "build", Detail: "a <b> & c",
			Data: map[string]any{"duration_ms": int64(1234), "error": "boom"}}},
		{"minimal", Event{At: time.Date(2026, 1, 31, 9, 5, 0, 0, time.UTC), Kind: "parked"}},
		{"nanos", Event{At: time.Date(2026, 12, 31, 23, 59, 59, 1, time.UTC), Kind: "outcome"}},
		{"zero_time", Event{Kind: "stage_start"}},
		{"before_epoch", Event{At: time.Date(1969, 12, 31, 23, 59, 59, 500000000, time.UTC), Kind: "x"}},
		{"data_values", Event{At: at, Kind: "agent_finish", Detail: "bad \xff byte\u2028",
			Data: map[string]any{"tokens": int64(9007199254740993), "ratio": 2.5, "ok": true, "none": nil,
				"nested": map[string]any{"b": 1, "a": "x"}, "list": []any{1, "two"}, "big": 1e21,
				"model": "fake/m1"}}},
		{"empty_data", Event{At: at, Kind: "k", Data: map[string]any{}}},
	}
	var b strings.Builder
	for _, c := range cases {
		out, err := json.Marshal(c.ev)
		if err != nil {
			panic(err)
		}
		fmt.Fprintf(&b, "%s\t%s\n", c.name, hex.EncodeToString(out))
	}
	return b.String()
}

func main() {
	writeCases("internal/store/testdata/task.golden", taskCases)
	writeCases("internal/config/testdata/records.golden", configCases)
	write("internal/events/testdata/event.golden", events())
	writeCases("internal/taskrun/testdata/records.golden", taskrunCases)
	writeCases("internal/container/testdata/records.golden", containerCases)
	writeWire("internal/taskrun/testdata/wire.golden", []wireCase{
		{"empty", Response{}},
		{"rejected", Response{Error: "decode taskrun request: unexpected end of JSON input"}},
		{"complete", Response{Task: &Task{ID: 42, Owner: "acme", Repo: "widgets", IssueNumber: 12,
			Title: "Fix <b> & \"q\"\n\u2028 bad \xff end", Labels: "bug", Status: "running", Workflow: "implement",
			Stage: "open-pr", Branch: "ostrel/issue-12", PRNumber: 34, TokensUsed: 123456789012,
			WatchCommentID: math.MinInt64, Source: "github"}, Status: "pr_open"}},
		{"parked", Response{Task: &Task{ID: 42, Stage: "build", ParkReason: "stage build: boom"}}},
		{"request", Request{Task: &Task{ID: 7, Owner: "acme", Repo: "widgets", IssueNumber: 3},
			Repo: Repo{Owner: "acme", Name: "widgets", Gate: [][]string{{"make", "test"}}},
			Cfg: TaskConfig{Models: map[string]string{"builder": "local/m"},
				Budgets: Budgets{MaxSteps: 12, WallClock: Duration(90 * time.Second)}},
			Providers: map[string]Provider{"local": {Class: "openai-compatible", APIKeyEnv: "LOCAL_KEY",
				BaseURL: "http://127.0.0.1:1/v1"}}}},
		{"request_empty", Request{}},
	})
}
