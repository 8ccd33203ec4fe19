// Package config mirrors, for scripts, the repository entry and the part of
// the configuration a task run carries (its TaskConfig). Both cross in their
// wire form; the methods here are the worker's, rewritten in Go (their
// results are checked against the worker's by shared cases).
package config

import (
	"encoding/json"
	"fmt"
	"strings"
	"time"
)

// Duration is a time.Duration that crosses as Go's duration text.
type Duration time.Duration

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

// Dispatch holds the state-label settings.
type Dispatch struct {
	Trigger     string            `json:"trigger"`
	AckReaction string            `json:"ack_reaction"`
	Labels      map[string]string `json:"labels"`
}

// Notify holds the feasibility workflow's webhook.
type Notify struct {
	Webhook string `json:"webhook"`
}

// Forge is the forge setting a task carries: the site's base URL.
type Forge struct {
	Host string `json:"host"`
}

// Config is the configuration of a task run: what its TaskConfig fills.
// Its wire form is the TaskConfig's.
type Config struct {
	Models       map[string]string `json:"models"`
	Budgets      Budgets           `json:"budgets"`
	Dispatch     Dispatch          `json:"dispatch"`
	DiffCapLines int               `json:"diff_cap_lines"`
	Notify       Notify            `json:"notify"`
	Forge        Forge             `json:"forge"`
}
