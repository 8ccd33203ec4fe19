// Package config mirrors, for scripts, the worker's configuration records:
// the repository entry, the configuration a task run carries (TaskConfig) and
// the full Config tree it expands into, with the JSON forms the worker gives
// them. The records cross in that form; the methods here are the worker's,
// rewritten in Go (their results are checked against the worker's by shared
// cases, testdata/pure_helpers.json of the workflow mirror, and the JSON
// forms by the worker's golden file of the Config tree).
package config

import (
	"encoding/json"
	"fmt"
	"path/filepath"
	"strings"
	"time"

	"ostrel-core/internal/secret"
)

// Duration is a signed count of nanoseconds written as Go's duration text.
type Duration time.Duration

// Std is the same count as a time.Duration.
func (d Duration) Std() time.Duration { return time.Duration(d) }

// String is the duration text: "0s", "300ms", "1h30m0s".
func (d Duration) String() string { return time.Duration(d).String() }

// UnmarshalText reads a duration text (the TOML and YAML form).
func (d *Duration) UnmarshalText(b []byte) error {
	v, err := time.ParseDuration(string(b))
	if err != nil {
		return err
	}
	*d = Duration(v)
	return nil
}

func (d Duration) MarshalJSON() ([]byte, error) { return json.Marshal(time.Duration(d).String()) }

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

// Repo is one repository entry.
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

type ecosystemDefaults struct {
	preflight [][]string
	testGlob  string
}

// The defaults of each ecosystem; callers must not change the lists.
var ecosystems = map[string]ecosystemDefaults{
	"go":     {[][]string{{"go", "version"}}, "*_test.go"},
	"python": {[][]string{{"python", "--version"}}, "test_*.py"},
	"node":   {[][]string{{"node", "--version"}}, "*.test.ts"},
	"rust":   {[][]string{{"cargo", "--version"}}, "tests/*.rs"},
}

func (r Repo) effectiveEcosystem() string {
	if r.Ecosystem == "" {
		return "go"
	}
	return r.Ecosystem
}

// FullName is Owner "/" Name.
func (r Repo) FullName() string { return r.Owner + "/" + r.Name }

// BaseBranch is Base, or "main" when empty.
func (r Repo) BaseBranch() string {
	if r.Base == "" {
		return "main"
	}
	return r.Base
}

// Protected is true when some entry of Protect is a suffix of path.
func (r Repo) Protected(path string) bool {
	for _, s := range r.Protect {
		if strings.HasSuffix(path, s) {
			return true
		}
	}
	return false
}

// ResolvedPreflight is Preflight when it has a command, else the effective
// ecosystem's default (the table's own list: do not change it), else none.
func (r Repo) ResolvedPreflight() [][]string {
	if len(r.Preflight) > 0 {
		return r.Preflight
	}
	if e, ok := ecosystems[r.effectiveEcosystem()]; ok {
		return e.preflight
	}
	return nil
}

// ResolvedTestGlob is TestGlob when set, else the effective ecosystem's
// default, else empty.
func (r Repo) ResolvedTestGlob() string {
	if r.TestGlob != "" {
		return r.TestGlob
	}
	return ecosystems[r.effectiveEcosystem()].testGlob
}

// EffectiveMaxRetries is MaxRetries when positive, else global.
func (r Repo) EffectiveMaxRetries(global int) int {
	if r.MaxRetries > 0 {
		return r.MaxRetries
	}
	return global
}

// Budgets are a task's agent budgets.
type Budgets struct {
	MaxSteps        int      `json:"max_steps"`
	MaxTokens       int      `json:"max_tokens"`
	WallClock       Duration `json:"wall_clock"`
	GateMaxFailures int      `json:"gate_max_failures"`
}

// The states of Dispatch's labels, in the order LabelValues lists them, and
// their default labels.
var dispatchStates = []string{"queued", "working", "waiting", "pr", "parked", "dead"}

var dispatchLabelDefaults = map[string]string{
	"queued": "agent:queued", "working": "agent:working", "waiting": "agent:waiting",
	"pr": "agent:pr", "parked": "agent:parked", "dead": "agent:dead",
}

// Dispatch holds the state-label settings.
type Dispatch struct {
	Trigger     string            `json:"trigger"`
	AckReaction string            `json:"ack_reaction"`
	Labels      map[string]string `json:"labels"`
}

// StateLabel is the configured label of the state when present and not
// empty, else its default, else empty.
func (d Dispatch) StateLabel(state string) string {
	if l := d.Labels[state]; l != "" {
		return l
	}
	return dispatchLabelDefaults[state]
}

// LabelValues are the labels of queued, working, waiting, pr, parked and
// dead, in that order, as StateLabel gives them; empty ones are skipped and a
// repeated label is listed once, at its first place.
func (d Dispatch) LabelValues() []string {
	out := make([]string, 0, len(dispatchStates))
	seen := make(map[string]bool, len(dispatchStates))
	for _, s := range dispatchStates {
		l := d.StateLabel(s)
		if l == "" || seen[l] {
			continue
		}
		seen[l] = true
		out = append(out, l)
	}
	return out
}

// Notify holds the feasibility workflow's webhook.
type Notify struct {
	Webhook string `json:"webhook"`
}

// TaskForge is the forge setting a task carries: the site's base URL.
type TaskForge struct {
	Host string `json:"host"`
}

// TaskConfig is the configuration sent with each task run.
type TaskConfig struct {
	Models       map[string]string `json:"models"`
	Budgets      Budgets           `json:"budgets"`
	Dispatch     Dispatch          `json:"dispatch"`
	DiffCapLines int               `json:"diff_cap_lines"`
	Notify       Notify            `json:"notify"`
	Forge        TaskForge         `json:"forge"`
}

// ToConfig is a Config holding copies of the task's part; everything else
// is empty.
func (t TaskConfig) ToConfig() Config {
	d := t.Dispatch
	d.Labels = cloneStringMap(d.Labels)
	return Config{Models: cloneStringMap(t.Models), Budgets: t.Budgets, Dispatch: d,
		DiffCapLines: t.DiffCapLines, Notify: t.Notify, Forge: Forge{Host: t.Forge.Host}}
}

// ForTask is the TaskConfig of the configuration: the inverse of ToConfig.
func (c Config) ForTask() TaskConfig {
	d := c.Dispatch
	d.Labels = cloneStringMap(d.Labels)
	return TaskConfig{Models: cloneStringMap(c.Models), Budgets: c.Budgets, Dispatch: d,
		DiffCapLines: c.DiffCapLines, Notify: c.Notify, Forge: TaskForge{Host: c.Forge.Host}}
}

// cloneStringMap copies m; a nil map stays nil.
func cloneStringMap(m map[string]string) map[string]string {
	if m == nil {
		return nil
	}
	out := make(map[string]string, len(m))
	for k, v := range m {
		out[k] = v
	}
	return out
}

// Forge is the forge setting of the full configuration.
type Forge struct {
	Type     string
	Host     string
	Token    secret.SecretRef
	TokenEnv string
}

// Provider is a model provider.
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

// WithDefaults fills IndexDir with workDir joined with "indexes" and DBPath
// with workDir joined with "workspace-indexes.db" where they are empty.
func (c IndexingConfig) WithDefaults(workDir string) IndexingConfig {
	if c.IndexDir == "" {
		c.IndexDir = filepath.Join(workDir, "indexes")
	}
	if c.DBPath == "" {
		c.DBPath = filepath.Join(workDir, "workspace-indexes.db")
	}
	return c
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

// Config is the full configuration. In a task run only the part ToConfig
// fills is set.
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
	Extra        map[string]interface{} `json:"extra,omitempty"`
}
