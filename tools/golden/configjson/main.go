// Command configjson writes the golden file of the full configuration tree's
// JSON form: how Go decodes a Config (every nested record, the secret
// reference of the forge, the free-form extra members) and writes it again.
// Members without a JSON tag are written under their Go field names.
// Run from the repository root: GO111MODULE=off go run ./tools/golden/configjson
//
// One case a line: kind, input, output and error text, tab-separated and
// hex-encoded; the output is empty when decoding fails.
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"time"
)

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

type SecretRef struct {
	Engine string `json:"engine"`
	Key    string `json:"key"`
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

type Forge struct {
	Type     string
	Host     string
	Token    SecretRef
	TokenEnv string
}

type Provider struct {
	Class     string `json:"class"`
	APIKeyEnv string `json:"api_key_env"`
	BaseURL   string `json:"base_url"`
}

type Agent struct {
	Mode    string
	Command string
	Env     []string
}

type Web struct {
	Listen string
}

type NATSConfig struct {
	URL      string
	TokenEnv string
}

type ContainerConfig struct {
	Enabled        bool
	Image          string
	MaxConcurrency int
	MaxUptime      Duration
	VolumeTTL      Duration
	PullPolicy     string
	Network        string
}

type EmailConfig struct {
	ListenAddr string
	RelayAddr  string
}

type TelegramConfig struct {
	AllowedUserIDs       []int64
	TokenEnv             string
	UpdateCheckCommand   []string
	UpdateInstallCommand []string
}

type ChatConfig struct {
	Models      []string
	Email       EmailConfig
	WebhookAddr string
	Telegram    TelegramConfig
}

type MemoryConfig struct {
	Provider       string            `json:"provider"`
	ProviderConfig map[string]string `json:"provider_config"`
	SessionTTL     Duration          `json:"session_ttl"`
}

type MCPServer struct {
	Name      string   `json:"name"`
	Transport string   `json:"transport"`
	Command   string   `json:"command,omitempty"`
	Args      []string `json:"args,omitempty"`
	WorkDir   string   `json:"work_dir,omitempty"`
	URL       string   `json:"url,omitempty"`
}

type ToolPolicy struct {
	MaxResultChars    int  `json:"max_result_chars"`
	ParallelExecution bool `json:"parallel_execution"`
}

type ToolsConfig struct {
	MCPServers []MCPServer `json:"mcp_servers"`
	Policy     ToolPolicy  `json:"tool_policy"`
}

type IndexingConfig struct {
	IndexDir string `json:"index_dir,omitempty"`
	DBPath   string `json:"db_path,omitempty"`
}

type IdentityConfig struct {
	Name         string
	BotUser      string
	BotEmail     string
	DiffCapLines int
	PollInterval Duration
	Forge        Forge
	Dispatch     Dispatch
	Models       map[string]string
	Providers    map[string]Provider
	Budgets      Budgets
	Notify       Notify
	Repos        []Repo
}

type Config struct {
	WorkDir      string
	SkillsDir    string
	MaxRetries   int
	PluginDir    string
	DBPath       string
	PollInterval Duration
	Label        string
	BotUser      string
	BotEmail     string
	DiffCapLines int
	Forge        Forge
	Dispatch     Dispatch
	Models       map[string]string
	Providers    map[string]Provider
	Agent        Agent
	Budgets      Budgets
	Web          Web
	Notify       Notify
	NATS         NATSConfig
	Containers   ContainerConfig
	Chat         ChatConfig
	Memory       MemoryConfig
	Tools        ToolsConfig
	Indexing     IndexingConfig
	Identities   []IdentityConfig
	Repos        []Repo
	Extra        map[string]any `json:"extra,omitempty"`
}

type testCase struct {
	kind, input string
}

// A configuration with every member set, nested records included.
const full = `{
	"WorkDir": "/data/work", "SkillsDir": "skills", "MaxRetries": 3, "PluginDir": "plugins", "DBPath": "/data/db",
	"PollInterval": "30s", "Label": "agent", "BotUser": "ostrel-bot", "BotEmail": "bot@example.com", "DiffCapLines": 400,
	"Forge": {"Type": "gitea", "Host": "https://git.example", "Token": {"engine": "env", "key": "FORGE_TOKEN"}, "TokenEnv": "T"},
	"Dispatch": {"trigger": "@ostrel", "ack_reaction": "eyes", "labels": {"pr": "review", "parked": ""}},
	"Models": {"builder": "openai/gpt", "planner": "anthropic/claude"},
	"Providers": {"openai": {"class": "openai", "api_key_env": "OPENAI_API_KEY", "base_url": "https://api.openai.com/v1"},
	              "local": {"class": "ollama"}},
	"Agent": {"Mode": "inproc", "Command": "agent", "Env": ["A=1", "B=2"]},
	"Budgets": {"max_steps": 40, "max_tokens": 200000, "wall_clock": "1h30m", "gate_max_failures": 3},
	"Web": {"Listen": ":8080"},
	"Notify": {"webhook": "https://hooks.example/x?a=1&b=<2>"},
	"NATS": {"URL": "nats://127.0.0.1:4222", "TokenEnv": "NATS_TOKEN"},
	"Containers": {"Enabled": true, "Image": "ostrel:latest", "MaxConcurrency": 4, "MaxUptime": "2h",
	               "VolumeTTL": "168h", "PullPolicy": "always", "Network": "host"},
	"Chat": {"Models": ["m1", "m2"], "Email": {"ListenAddr": ":25", "RelayAddr": "smtp:25"}, "WebhookAddr": ":9000",
	         "Telegram": {"AllowedUserIDs": [1, -9007199254740993], "TokenEnv": "TG", "UpdateCheckCommand": ["check"],
	                      "UpdateInstallCommand": ["install", "now"]}},
	"Memory": {"provider": "sqlite", "provider_config": {"path": "/m.db"}, "session_ttl": "1.5s"},
	"Tools": {"mcp_servers": [{"name": "fs", "transport": "stdio", "command": "mcp-fs", "args": ["--ro"], "work_dir": "/w"},
	                          {"name": "web", "transport": "http", "url": "http://127.0.0.1:7000", "args": []}],
	          "tool_policy": {"max_result_chars": 20000, "parallel_execution": true}},
	"Indexing": {"index_dir": "/idx"},
	"Identities": [{"Name": "second", "BotUser": "bot2", "BotEmail": "b2@example.com", "DiffCapLines": 10,
	                "PollInterval": "1m", "Forge": {"Type": "github", "Token": {"engine": "vault", "key": "k"}},
	                "Dispatch": {"labels": null}, "Models": {}, "Providers": {"p": {"class": "groq"}},
	                "Budgets": {"wall_clock": "0s"}, "Notify": {"webhook": ""},
	                "Repos": [{"owner": "o", "name": "r", "gate": [["make", "test"]]}]}],
	"Repos": [{"owner": "acme", "name": "widgets", "ecosystem": "python", "protect": ["go.sum"]}],
	"extra": {"n": 1.0, "big": 12345678901234567890, "list": [1, "two", null, {"b": 2, "a": 1}], "html": "<a&b>"}
}`

var cases = []testCase{
	{"config", `{}`},
	{"config", full},
	// What ToConfig of a task's configuration gives.
	{"config", `{"DiffCapLines": 100, "Forge": {"Host": "https://git.example"},
		"Dispatch": {"trigger": "", "ack_reaction": "", "labels": {"pr": "review"}},
		"Models": {"builder": "build/m1", "planner": "plan/m1"}, "Notify": {"webhook": "http://hook"},
		"Budgets": {"max_steps": 8, "wall_clock": "30m", "gate_max_failures": 2}}`},
	// Keys fold as Go folds them; unknown keys are ignored; empty extras and
	// empty optional members are left out; null lists and maps stay null (an
	// empty list or map of a member that is no pointer is written as null by
	// the worker, so no case reads one).
	{"config", `{"workdir": "w", "DIFFCAPLINES": 7, "unknown": 1, "extra": {}, "Indexing": {"index_dir": "", "db_path": "d"},
		"Tools": {"mcp_servers": [{"name": "n", "transport": "t", "args": null}]}}`},
	{"config", `{"extra": null, "Models": null, "Identities": [{"Models": {}}]}`},
	// Failures: a duration that is no string, a wrong kind in a nested record.
	{"config", `{"PollInterval": 5}`},
	{"config", `{"Containers": {"MaxUptime": "soon"}}`},
	{"config", `{"Providers": {"a": {"class": 1}}}`},
	{"config", `{"Forge": {"Token": {"engine": ["env"]}}}`},
	{"config", `{"Tools": {"mcp_servers": {}}}`},
	{"config", `{"extra": []}`},
	{"config", `[]`},
	{"secretref", `{"engine": "env", "key": "K"}`},
	{"secretref", `{}`},
}

func run(kind, input string) (string, string) {
	var v any
	switch kind {
	case "config":
		v = &Config{}
	case "secretref":
		v = &SecretRef{}
	}
	if err := json.Unmarshal([]byte(input), v); err != nil {
		return "", strings.NewReplacer("main.SecretRef", "secret.SecretRef", "main.", "config.").Replace(err.Error())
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
	if err := os.WriteFile("internal/config/testdata/config_json.golden", []byte(b.String()), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
