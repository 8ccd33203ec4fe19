// Command agentexec writes internal/agentexec/testdata/protocol.golden: how Go
// decodes and re-encodes the agent-stage protocol records, one case per line:
// kind, input, output and error text, tab-separated and hex-encoded. The
// output is empty when decoding fails.
//
//	GO111MODULE=off go run ./tools/golden/agentexec
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"time"
)

type Command struct {
	Name          string   `json:"name"`
	Argv          []string `json:"argv"`
	ExpectFailure bool     `json:"expect_failure,omitempty"`
}

type Budget struct {
	MaxSteps  int           `json:"max_steps,omitempty"`
	MaxTokens int           `json:"max_tokens,omitempty"`
	WallClock time.Duration `json:"wall_clock,omitempty"`
}

type Gate struct {
	Commands               []Command `json:"commands,omitempty"`
	MaxConsecutiveFailures int       `json:"max_consecutive_failures,omitempty"`
}

type Protection struct {
	Suffixes []string `json:"suffixes,omitempty"`
	Globs    []string `json:"globs,omitempty"`
}

type CaptureTool struct {
	Name            string          `json:"name"`
	Description     string          `json:"description,omitempty"`
	Parameters      json.RawMessage `json:"parameters,omitempty"`
	RequiredFields  []string        `json:"required_fields,omitempty"`
	NonEmptyStrings []string        `json:"non_empty_strings,omitempty"`
	BooleanFields   []string        `json:"boolean_fields,omitempty"`
	MaxCalls        int             `json:"max_calls,omitempty"`
}

type PluginSpec struct {
	Name string `json:"name"`
	Src  string `json:"src"`
}

type Request struct {
	Version      int           `json:"version"`
	TaskID       int64         `json:"task_id"`
	Attempt      int           `json:"attempt"`
	Stage        string        `json:"stage"`
	Workflow     string        `json:"workflow,omitempty"`
	Model        string        `json:"model"`
	Mission      string        `json:"mission"`
	ExtraRules   string        `json:"extra_rules,omitempty"`
	ReadOnly     bool          `json:"read_only,omitempty"`
	Budget       Budget        `json:"budget"`
	Gate         Gate          `json:"gate"`
	Preflight    []Command     `json:"preflight,omitempty"`
	Protection   Protection    `json:"protection"`
	Notes        string        `json:"notes,omitempty"`
	CaptureTools []CaptureTool `json:"capture_tools,omitempty"`
	Plugins      []PluginSpec  `json:"plugins,omitempty"`
}

type Provider struct {
	Class     string `json:"class"`
	APIKeyEnv string `json:"api_key_env,omitempty"`
	BaseURL   string `json:"base_url,omitempty"`
}

type AgentRequestMessage struct {
	TaskID    int64               `json:"task_id"`
	Attempt   int                 `json:"attempt"`
	Stage     string              `json:"stage"`
	Workflow  string              `json:"workflow,omitempty"`
	Channel   string              `json:"channel,omitempty"`
	Workspace string              `json:"workspace"`
	Request   Request             `json:"request"`
	Stages    []Request           `json:"stages,omitempty"`
	Providers map[string]Provider `json:"providers,omitempty"`
}

type Result struct {
	Version       int                          `json:"version"`
	TaskID        int64                        `json:"task_id"`
	Attempt       int                          `json:"attempt"`
	Stage         string                       `json:"stage"`
	Status        string                       `json:"status"`
	StopReason    string                       `json:"stop_reason,omitempty"`
	Changes       []string                     `json:"changes,omitempty"`
	Iterations    int                          `json:"iterations,omitempty"`
	TokensUsed    int                          `json:"tokens_used,omitempty"`
	Summary       string                       `json:"summary,omitempty"`
	Detail        string                       `json:"detail,omitempty"`
	AppendedNotes []string                     `json:"appended_notes,omitempty"`
	Captures      map[string][]json.RawMessage `json:"captures,omitempty"`
}

type AgentResponseEnvelope struct {
	Version       int    `json:"version"`
	Result        Result `json:"result"`
	Error         string `json:"error,omitempty"`
	Channel       string `json:"channel,omitempty"`
	TaskCompleted bool   `json:"task_completed,omitempty"`
}

type testCase struct {
	kind  string
	input string
}

const fullMessage = `{
  "Task_ID": 42, "attempt": 2, "STAGE": "build", "workflow": "implement", "channel": "resp-7",
  "workspace": "/work/repo", "unknown": {"x": [1, 2]},
  "request": {
    "version": 1, "task_id": 42, "attempt": 2, "stage": "build", "model": "fake/m1",
    "mission": "Fix <the> bug & more", "extra_rules": "no new deps", "read_only": false,
    "budget": {"max_steps": 12, "max_tokens": 5000, "wall_clock": 600000000000},
    "gate": {"commands": [{"name": "test", "argv": ["go", "test", "./..."]},
                          {"name": "red", "argv": ["false"], "expect_failure": true}],
             "max_consecutive_failures": 3},
    "preflight": [{"name": "status", "argv": ["git", "status"]}],
    "protection": {"suffixes": [".md"], "globs": ["*_test.go", "pkg/*.go"]},
    "notes": "earlier: tried X",
    "capture_tools": [{"name": "record_plan", "description": "Record the plan",
                       "parameters": {"type": "object", "properties": {"steps": {"type": "array"}}},
                       "required_fields": ["steps"], "non_empty_strings": ["title"],
                       "boolean_fields": ["done"], "max_calls": 1}],
    "plugins": [{"name": "p", "src": "plugins/p.go"}]
  },
  "stages": [
    {"version": 1, "task_id": 42, "attempt": 2, "stage": "plan", "model": "fake/m1", "mission": "plan it"},
    {"version": 1, "task_id": 42, "attempt": 2, "stage": "build", "model": "fake/m1", "mission": "build it", "read_only": true}
  ],
  "providers": {"zeta": {"class": "openai-compatible", "api_key_env": "ZETA_KEY", "base_url": "http://127.0.0.1:1"},
                "alpha": {"class": "anthropic"}}
}`

var cases = []testCase{
	{"message", fullMessage},
	{"message", `{}`},
	{"message", `null`},
	{"message", `{"stage":"a","Stage":"b","STAGE":"c"}`},
	{"message", `{"request": null, "providers": null, "stages": null}`},
	{"message", `{"request":{"capture_tools":[{"name":"c","parameters":null}]}}`},
	{"message", `{"request":{"capture_tools":[{"name":"c","parameters":[ 1, "two" , {"b":2,"a":1} ]}]}}`},
	{"message", `{"request":{"budget":{"WALL_CLOCK": -5}}}`},
	{"message", `{"task_id": 1.5}`},
	{"message", `{"task_id": 1e2}`},
	{"message", `{"attempt": 99999999999999999999}`},
	{"message", `{"task_id": "7"}`},
	{"message", `{"request": {"budget": {"wall_clock": "10m"}}}`},
	{"message", `{"request": {"budget": {"max_steps": 2.5}}}`},
	{"message", `{"request": []}`},
	{"message", `{"stages": {}}`},
	{"message", `{"stages": [{"task_id": true}]}`},
	{"message", `{"providers": {"a": "openai"}}`},
	{"message", `{"providers": {"a": {"class": 5}}}`},
	{"message", `{"request": {"gate": {"commands": [{"argv": "go test"}]}}}`},
	{"message", `{"workspace": 5, "stage": "kept"}`},
	{"message", `[]`},
	{"message", `{`},
	{"message", `{"a":1} x`},
	{"message", ``},
	{"result", `{}`},
	{"result", `{"version":1,"task_id":7,"attempt":1,"stage":"plan","status":"passed","stop_reason":"finished",
	  "changes":["a.go","b.go"],"iterations":3,"tokens_used":1200,"summary":"done <ok>","detail":"d",
	  "appended_notes":["n1"],"captures":{"zz":[{"b":1,"a":[true,null]}],"aa":["x",2.50,{}]}}`},
	{"result", `{"version":1,"captures":{"c":[]},"changes":[],"appended_notes":null}`},
	{"envelope", `{"version":1,"result":{"version":1,"task_id":7,"attempt":1,"stage":"s","status":"parked",
	  "stop_reason":"gate_parked"},"error":"boom","channel":"response","task_completed":true}`},
	{"envelope", `{}`},
	{"envelope", `{"version":0,"result":{},"error":"agent runtime is not configured","channel":"response"}`},
}

func run(kind, input string) (string, string) {
	var v interface{}
	switch kind {
	case "message":
		v = &AgentRequestMessage{}
	case "result":
		v = &Result{}
	case "envelope":
		v = &AgentResponseEnvelope{}
	}
	if err := json.Unmarshal([]byte(input), v); err != nil {
		return "", strings.ReplaceAll(err.Error(), "main.", "agentexec.")
	}
	out, err := json.Marshal(v)
	if err != nil {
		return "", err.Error()
	}
	return string(out), ""
}

func main() {
	var b strings.Builder
	for _, c := range cases {
		out, errText := run(c.kind, c.input)
		fmt.Fprintf(&b, "%s\t%s\t%s\t%s\n", c.kind, hex.EncodeToString([]byte(c.input)),
			hex.EncodeToString([]byte(out)), hex.EncodeToString([]byte(errText)))
	}
	if err := os.WriteFile("internal/agentexec/testdata/protocol.golden", []byte(b.String()), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
