// Writes two golden files of the workspace tools:
//   - vantry/toolkit/testdata/regexp_errors.json: Go's regexp.Compile error
//     texts for malformed expressions, as the grep tool's built-in search and
//     the find tool's built-in walk report them;
//   - vantry/toolkit/testdata/records.golden: the JSON of the tool records
//     (schema, result, diff details), one case a line: its name and the
//     hex-encoded JSON. The cases mirror vantry/toolkit/tool_test.cc by name.
//
// Run from the repository root: GO111MODULE=off go run ./tools/golden/toolkit
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"regexp"
	"strings"
	"time"
)

type Schema struct {
	Name        string          `json:"name"`
	Description string          `json:"description"`
	Parameters  json.RawMessage `json:"parameters"`
}

type DiffDetails struct {
	Path       string `json:"path"`
	OldContent string `json:"old_content"`
	NewContent string `json:"new_content"`
}

type Result struct {
	Content      string            `json:"content"`
	Details      any               `json:"details,omitempty"`
	IsError      bool              `json:"is_error,omitempty"`
	ErrorKind    string            `json:"error_kind,omitempty"`
	MetricLabels map[string]string `json:"-"`
	Duration     time.Duration     `json:"duration,omitempty"`
	ResultBytes  int               `json:"result_bytes,omitempty"`
	Truncated    bool              `json:"truncated,omitempty"`
	StartedAt    time.Time         `json:"-"`
	CompletedAt  time.Time         `json:"-"`
}

// MarshalJSON leaves a zero StartedAt or CompletedAt out, which omitempty
// does not do for a time.Time.
func (r Result) MarshalJSON() ([]byte, error) {
	type plain Result
	out := struct {
		plain
		StartedAt   *time.Time `json:"started_at,omitempty"`
		CompletedAt *time.Time `json:"completed_at,omitempty"`
	}{plain: plain(r)}
	if !r.StartedAt.IsZero() {
		out.StartedAt = &r.StartedAt
	}
	if !r.CompletedAt.IsZero() {
		out.CompletedAt = &r.CompletedAt
	}
	return json.Marshal(out)
}

func records() string {
	started := time.Date(2026, 12, 17, 20, 30, 9, 123456789, time.UTC)
	cases := []struct {
		name  string
		value any
	}{
		{"schema", Schema{Name: "read", Description: "Read <file> & more",
			Parameters: json.RawMessage(` { "type" : "object", "properties": {"b": {}, "a": {"type": "string"}} } `)}},
		{"schema_empty", Schema{}},
		{"diff_empty", DiffDetails{}},
		{"result_empty", Result{}},
		{"result_error", Result{Content: "edit failed", IsError: true, ErrorKind: "stale_edit",
			MetricLabels: map[string]string{"backend": "rg"}}},
		{"result_full", Result{Content: "wrote \xff <x> & \u2028\n", Details: DiffDetails{Path: "/w/a.txt",
			OldContent: "old\n", NewContent: "new <b>\n"}, IsError: false, Duration: 1500 * time.Millisecond,
			ResultBytes: 51201, Truncated: true, StartedAt: started,
			CompletedAt: time.Date(2026, 12, 17, 20, 30, 10, 500000000, time.UTC)}},
		{"result_empty_details", Result{Content: "ok", Details: DiffDetails{}}},
		{"result_started_only", Result{StartedAt: started}},
		{"result_completed_only", Result{CompletedAt: time.Date(1969, 12, 31, 23, 59, 59, 0, time.UTC)}},
	}
	var b strings.Builder
	for _, c := range cases {
		out, err := json.Marshal(c.value)
		if err != nil {
			panic(err)
		}
		fmt.Fprintf(&b, "%s\t%s\n", c.name, hex.EncodeToString(out))
	}
	return b.String()
}

type Case struct {
	Expr  string `json:"expr"`
	Error string `json:"error"`
}

func main() {
	if err := os.WriteFile("vantry/toolkit/testdata/records.golden", []byte(records()), 0o644); err != nil {
		panic(err)
	}
	exprs := []string{
		"(unclosed",
		"(?i:(unclosed)",
		"a)",
		"[a",
		"^(?:[a)$",
		"[z-a]",
		"a**",
		"*a",
		"a{1001}",
		`x\`,
		`\q`,
		"(?P<>x)",
		"(?<x)",
		"[[:nope:]]",
		"(?i:a)",
	}
	var out []Case
	for _, e := range exprs {
		c := Case{Expr: e}
		if _, err := regexp.Compile(e); err != nil {
			c.Error = err.Error()
		}
		out = append(out, c)
	}
	f, err := os.Create("vantry/toolkit/testdata/regexp_errors.json")
	if err != nil {
		panic(err)
	}
	defer f.Close()
	enc := json.NewEncoder(f)
	enc.SetIndent("", "  ")
	if err := enc.Encode(out); err != nil {
		panic(err)
	}
}
