// Writes vantry/agentloop/testdata/prompt_golden.json: Go's text/template
// renderings of the built-in system prompt for the combinations a run can
// have, and of small custom templates (outputs, parse errors and execution
// errors) within the subset the agent loop's template engine accepts.
// Run from the repository root: GO111MODULE=off go run ./tools/golden/prompt
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"text/template"
)

// The built-in system template, byte for byte.
const builtinTmpl = `You are an autonomous software engineering agent working in {{.WorkDir}}.
You cannot ask a human anything: act on evidence from your tools, never on assumption.
{{if .ReadOnly}}This is an analysis mission - your tools are read-only.{{else}}Make the smallest change that accomplishes the mission.{{end}}
{{if .GateCommands}}
Every change must keep the quality gate green. The gate runs automatically after each write/edit:
{{range .GateCommands}}  {{.}}
{{end}}A failing gate blocks progress; fix it before anything else.{{end}}
When the mission is complete, call the finish tool with status "passed" and a summary a human reviewer will read.
If you are genuinely stuck, call finish with status "blocked" and explain exactly what is missing.
{{if .ExtraRules}}
Additional project rules:
{{.ExtraRules}}{{end}}`

type PromptData struct {
	WorkDir      string
	GateCommands []string
	ExtraRules   string
	ReadOnly     bool
}

type Command struct {
	Name          string   `json:"name"`
	Argv          []string `json:"argv"`
	ExpectFailure bool     `json:"expect_failure,omitempty"`
}

type Case struct {
	Name       string    `json:"name"`
	Template   string    `json:"template"` // empty: the built-in template
	WorkDir    string    `json:"work_dir"`
	Gate       []Command `json:"gate"`
	ExtraRules string    `json:"extra_rules"`
	ReadOnly   bool      `json:"read_only"`
	Output     string    `json:"output"`
	ParseError string    `json:"parse_error"`
	ExecError  string    `json:"exec_error"`
}

func gateLines(cmds []Command) []string {
	var lines []string
	for _, c := range cmds {
		line := strings.Join(c.Argv, " ")
		if c.ExpectFailure {
			line += "   (this command must FAIL for the gate to pass)"
		}
		lines = append(lines, line)
	}
	return lines
}

func render(c *Case) {
	src := c.Template
	if src == "" {
		src = builtinTmpl
	}
	t, err := template.New("system").Parse(src)
	if err != nil {
		c.ParseError = err.Error()
		return
	}
	var b strings.Builder
	data := PromptData{WorkDir: c.WorkDir, GateCommands: gateLines(c.Gate), ExtraRules: c.ExtraRules, ReadOnly: c.ReadOnly}
	if err := t.Execute(&b, data); err != nil {
		c.ExecError = err.Error()
		return
	}
	c.Output = b.String()
}

func main() {
	if len(builtinTmpl) != 808 {
		fmt.Fprintf(os.Stderr, "built-in template is %d bytes, want 808\n", len(builtinTmpl))
		os.Exit(1)
	}
	gate := []Command{{Name: "build", Argv: []string{"go", "build", "./..."}}, {Name: "test", Argv: []string{"go", "test", "./..."}}}
	gateExpect := []Command{
		{Name: "build", Argv: []string{"go", "build", "./..."}},
		{Name: "repro", Argv: []string{"go", "test", "-run", "TestRepro", "./pkg"}, ExpectFailure: true},
		{Name: "empty", Argv: nil},
	}
	rules := "Use tabs for indentation.\nNever add dependencies.\n"
	two := []Command{{Name: "a", Argv: []string{"make", "a"}}, {Name: "b", Argv: []string{"make", "b"}}}
	emptyFirst := []Command{{Name: "e", Argv: nil}, {Name: "x", Argv: []string{"x"}}}
	cases := []Case{
		{Name: "builtin/rw-bare", WorkDir: "/work/repo"},
		{Name: "builtin/rw-gate", WorkDir: "/work/repo", Gate: gate},
		{Name: "builtin/rw-gate-expect-rules", WorkDir: "/work/repo", Gate: gateExpect, ExtraRules: rules},
		{Name: "builtin/rw-rules", WorkDir: "/w <x> & \"q\"", ExtraRules: "No comments."},
		{Name: "builtin/ro-bare", WorkDir: "/work/repo", ReadOnly: true},
		{Name: "builtin/ro-gate-rules", WorkDir: "/work/repo", Gate: gate, ExtraRules: rules, ReadOnly: true},
		{Name: "custom/dot-top", Template: "{{.}}", WorkDir: "/w", Gate: two, ExtraRules: "r"},
		{Name: "custom/dot-top-empty", Template: "{{.}}"},
		{Name: "custom/list", Template: "{{.GateCommands}}|{{.ReadOnly}}|{{.ExtraRules}}", WorkDir: "/w", Gate: two},
		{Name: "custom/list-empty", Template: "[{{.GateCommands}}]", ReadOnly: true},
		{Name: "custom/spaces", Template: "a{{ .WorkDir }}b{{\t.ReadOnly\t}}c", WorkDir: "/w"},
		{Name: "custom/newline-in-action", Template: "{{\n.WorkDir\n}}", WorkDir: "/w"},
		{Name: "custom/range-else-full", Template: "{{range .GateCommands}}[{{.}}]{{else}}none{{end}}", Gate: two},
		{Name: "custom/range-else-empty", Template: "{{range .GateCommands}}[{{.}}]{{else}}none{{end}}"},
		{Name: "custom/if-else", Template: "{{if .ExtraRules}}x{{else}}y{{end}}{{if .ReadOnly}}ro{{end}}"},
		{Name: "custom/nested", Template: "{{range .GateCommands}}{{if .}}<{{.}}>{{else}}empty{{end}}{{end}}", Gate: emptyFirst},
		{Name: "custom/if-dot", Template: "{{if .}}yes{{end}}"},
		{Name: "custom/if-range", Template: "{{if .ReadOnly}}{{range .GateCommands}}{{.}};{{end}}{{else}}rw{{end}}", Gate: two, ReadOnly: true},
		{Name: "custom/plain", Template: "no actions at all\n"},
		{Name: "custom/braces", Template: "a } b { c }}", WorkDir: "/w"},
		{Name: "exec/unknown-field", Template: "x\nab{{.Nope}}"},
		{Name: "exec/range-string", Template: "{{range .WorkDir}}x{{end}}", WorkDir: "/w"},
		{Name: "exec/range-bool", Template: "{{range .ReadOnly}}x{{end}}"},
		{Name: "exec/range-struct", Template: "{{range .}}x{{end}}"},
		{Name: "exec/field-of-string", Template: "{{range .GateCommands}}{{.WorkDir}}{{end}}", Gate: two},
		{Name: "parse/unclosed", Template: "a\n{{.WorkDir"},
		{Name: "parse/missing-end", Template: "{{if .ReadOnly}}x"},
		{Name: "parse/missing-end-range", Template: "{{range .GateCommands}}\n\nx"},
		{Name: "parse/stray-end", Template: "x\n{{end}}"},
		{Name: "parse/stray-else", Template: "{{else}}"},
		{Name: "parse/if-no-value", Template: "{{if}}x{{end}}"},
		{Name: "parse/range-no-value", Template: "a\n{{range}}{{end}}"},
		{Name: "parse/empty-action", Template: "{{}}"},
		{Name: "parse/unclosed-multiline", Template: "{{.WorkDir\n\n"},
		{Name: "parse/unclosed-bare", Template: "x{{"},
		{Name: "parse/end-own-line", Template: "{{if .ReadOnly}}\n{{\nend\n}}{{end}}"},
		{Name: "parse/if-no-value-multiline", Template: "{{if\n}}x{{end}}"},
		{Name: "parse/double-else", Template: "{{if .ReadOnly}}a{{else}}b{{else}}c{{end}}"},
	}
	for i := range cases {
		render(&cases[i])
	}
	out, err := json.MarshalIndent(cases, "", "  ")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	out = append(out, '\n')
	if err := os.WriteFile("vantry/agentloop/testdata/prompt_golden.json", out, 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
