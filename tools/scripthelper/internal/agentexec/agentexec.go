// Package agentexec mirrors, for scripts, the agent-stage records a workflow
// hands to the agent runner and gets back. They cross in their wire form.
package agentexec

import (
	"context"
	"encoding/json"
	"time"
)

// Command is a gate or preflight command, run without a shell.
type Command struct {
	Name          string   `json:"name"`
	Argv          []string `json:"argv"`
	ExpectFailure bool     `json:"expect_failure,omitempty"`
}

// Budget bounds one agent run.
type Budget struct {
	MaxSteps  int           `json:"max_steps,omitempty"`
	MaxTokens int           `json:"max_tokens,omitempty"`
	WallClock time.Duration `json:"wall_clock,omitempty"`
}

// Gate is the commands the agent must satisfy.
type Gate struct {
	Commands               []Command `json:"commands,omitempty"`
	MaxConsecutiveFailures int       `json:"max_consecutive_failures,omitempty"`
}

// Protection lists the paths the agent must not write.
type Protection struct {
	Suffixes []string `json:"suffixes,omitempty"`
	Globs    []string `json:"globs,omitempty"`
}

// CaptureTool is a request-defined tool that records its arguments.
type CaptureTool struct {
	Name            string          `json:"name"`
	Description     string          `json:"description,omitempty"`
	Parameters      json.RawMessage `json:"parameters,omitempty"`
	RequiredFields  []string        `json:"required_fields,omitempty"`
	NonEmptyStrings []string        `json:"non_empty_strings,omitempty"`
	BooleanFields   []string        `json:"boolean_fields,omitempty"`
	MaxCalls        int             `json:"max_calls,omitempty"`
}

// PluginSpec is a plugin carried with a request.
type PluginSpec struct {
	Name string `json:"name"`
	Src  string `json:"src"`
}

// Request is one agent stage's request.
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

// Result is the outcome of one agent stage.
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

// Runner runs one agent stage in a working directory.
type Runner interface {
	Run(ctx context.Context, workDir string, req Request) (Result, error)
}
