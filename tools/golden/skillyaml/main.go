// Command skillyaml writes internal/skill/testdata/frontmatter_golden.json:
// how a SKILL.md splits into front matter and body, and how Go's YAML decoder
// (gopkg.in/yaml.v3, Debian golang-gopkg-yaml.v3-dev) reads the front matter
// into the skill record, for a table of files that internal/skill replays.
//
//	GOPATH=/usr/share/gocode GO111MODULE=off go run ./tools/golden/skillyaml
//
// A text that is not valid UTF-8 is written as {"hex": "..."} so that the
// exact bytes survive JSON. A case that fails carries "ok": false and Go's
// error text (for the reader; only the failure itself is compared).
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"unicode/utf8"

	"gopkg.in/yaml.v3"
)

type Frontmatter struct {
	Name        string   `yaml:"name"`
	Description string   `yaml:"description"`
	Version     string   `yaml:"version"`
	Metadata    Metadata `yaml:"metadata"`
}

type Metadata struct {
	Ostrel *OstrelMeta `yaml:"ostrel,omitempty"`
}

type OstrelMeta struct {
	Tools    []string `yaml:"tools"`
	Engine   string   `yaml:"engine"`
	Plugins  []string `yaml:"plugins,omitempty"`
	Workflow string   `yaml:"workflow,omitempty"`
}

// parse splits a SKILL.md as the worker does.
func parse(data []byte) (Frontmatter, string, error) {
	var fm Frontmatter
	s := string(data)
	if len(s) > 3 && strings.HasPrefix(s, "---\n") {
		if end := strings.Index(s[4:], "\n---\n"); end >= 0 {
			if err := yaml.Unmarshal([]byte(s[4:4+end]), &fm); err != nil {
				return Frontmatter{}, "", fmt.Errorf("yaml frontmatter: %w", err)
			}
			return fm, strings.TrimSpace(s[4+end+5:]), nil
		}
	}
	return fm, s, nil
}

type bytesText string

func (s bytesText) MarshalJSON() ([]byte, error) {
	if utf8.ValidString(string(s)) {
		return json.Marshal(string(s))
	}
	return json.Marshal(map[string]string{"hex": hex.EncodeToString([]byte(s))})
}

type ostrelOut struct {
	Tools    []bytesText `json:"tools"`
	Engine   bytesText   `json:"engine"`
	Plugins  []bytesText `json:"plugins"`
	Workflow bytesText   `json:"workflow"`
}

type caseOut struct {
	Name        string     `json:"case"`
	In          bytesText  `json:"in"`
	OK          bool       `json:"ok"`
	Err         string     `json:"err,omitempty"`
	FmName      bytesText  `json:"name"`
	Description bytesText  `json:"description"`
	Version     bytesText  `json:"version"`
	Ostrel      *ostrelOut `json:"ostrel"`
	Body        bytesText  `json:"body"`
}

func texts(list []string) []bytesText {
	out := []bytesText{}
	for _, s := range list {
		out = append(out, bytesText(s))
	}
	return out
}

func fm(yamlText string) string { return "---\n" + yamlText + "\n---\nBody\n" }

func nested(depth int) string {
	return "extra: " + strings.Repeat("[", depth) + strings.Repeat("]", depth) + "\nname: deep"
}

func manyAliases(n int) string {
	items := strings.Repeat("x, ", n)
	return "list: &l [" + items + "x]\nmetadata: {ostrel: {tools: *l}}"
}

var cases = []struct{ name, text string }{
	// The split itself.
	{"full block form", fm("name: review\ndescription: Reviews code\nversion: \"1.2\"\nmetadata:\n  ostrel:\n    tools: [read, grep]\n    engine: go\n    plugins:\n      - plugins/a.go\n      - b.go\n    workflow: audit")},
	{"no front matter", "# Title\n\ntext\n"},
	{"body untrimmed without front matter", "  \n# Title\n\n"},
	{"body trimmed", "---\nname: x\n---\n\n  \t guidance \n\n"},
	{"body unicode spaces trimmed", "---\nname: x\n---\n\u00a0\u2003 guidance \u0085\u3000"},
	{"empty front matter", "---\n\n---\nbody"},
	{"fences only", "---\n---\nbody"},
	{"just the opening fence", "---\n"},
	{"three bytes", "---"},
	{"crlf fences", "---\r\nname: x\r\n---\r\nbody\r\n"},
	{"closing fence at end without line feed", "---\nname: x\n---"},
	{"closing fence with trailing blank", "---\nname: x\n--- \nbody"},
	{"missing closing fence", "---\nname: x\nbody\n"},
	{"crlf inside lf fences", "---\nname: a\r\ndescription: b\r\n---\nbody"},
	{"lone carriage returns", fm("name: a\rdescription: |\r  one\r  two\rversion: \"x\r  y\"")},
	{"next-line characters", fm("name: a\u0085description: |\u0085  one\u0085  two")},
	{"bom before fence", "\ufeff---\nname: x\n---\nbody"},
	{"bom after fence", "---\n\ufeffname: x\n---\nbody"},
	{"second closing fence in body", "---\nname: x\n---\nbody\n---\nmore\n"},
	{"empty body", "---\nname: x\n---\n"},

	// Shapes of valid front matter.
	{"flow metadata", fm("name: a\nmetadata: {ostrel: {workflow: wf, plugins: [plugins/a.go, b.go], tools: []}}")},
	{"quoted scalars", fm("name: 'it''s'\ndescription: \"tab\\there \\u00e9 \\x41\"\nversion: ''")},
	{"literal and folded", fm("description: |\n  line one\n  line two\nversion: >-\n  folded\n  text\nname: |+\n  keep\n\n")},
	{"multi-line plain", fm("description: first\n  second\n\n  third")},
	{"numbers as text", fm("name: 0x1F\ndescription: 1e3\nversion: 1.0")},
	{"bools and dates as text", fm("name: true\ndescription: 2024-01-02\nversion: yes")},
	{"special floats as text", fm("name: .inf\ndescription: -.Inf\nversion: .NaN")},
	{"underscored int as text", fm("name: 1_000\nversion: 0o17")},
	{"nulls", fm("name: ~\ndescription:\nversion: null")},
	{"quoted null", fm("name: \"null\"\ndescription: '~'")},
	{"null list element dropped", fm("metadata:\n  ostrel:\n    tools: [a, ~, b, null, '']")},
	{"null list", fm("metadata:\n  ostrel:\n    tools: ~\n    plugins:")},
	{"null ostrel", fm("metadata:\n  ostrel: ~")},
	{"empty ostrel", fm("metadata:\n  ostrel: {}")},
	{"null metadata", fm("name: a\nmetadata: ~")},
	{"unknown keys", fm("name: a\nauthor: {name: me, tags: [x, {y: z}]}\nmetadata:\n  other: [1, 2]\n  ostrel:\n    workflow: w\n    extra: {a: 1}")},
	{"block list without indent", fm("metadata:\n  ostrel:\n    tools:\n    - a\n    - b")},
	{"comments", fm("# heading\nname: a # trailing\n# end")},
	{"only comments", fm("# nothing here")},
	{"top-level null", fm("~")},
	{"explicit document start", "---\n--- \nname: x\n---\nbody"},
	{"second document ignored", fm("name: first\n...\n--- \nname: second")},
	{"yaml directive", "---\n%YAML 1.1\n--- \nname: x\n---\nbody"},
	{"tab after colon", fm("name:\tx")},
	{"tab inside value", fm("name: a\tb")},
	{"anchor and alias", fm("name: &n shared\ndescription: *n")},
	{"alias to a mapping", fm("base: &m {ostrel: {workflow: w}}\nmetadata: *m")},
	{"alias to a list", fm("base: &l [a, b]\nmetadata: {ostrel: {plugins: *l}}")},
	{"merge key", fm("base: &b {name: merged, description: also}\n<<: *b\nname: own")},
	{"merge list", fm("a: &a {name: first}\nb: &b {name: second, version: v}\n<<: [*a, *b]")},
	{"merge inline map", fm("<<: {name: inline}\ndescription: d")},
	{"quoted merge key is plain key", fm("\"<<\": {name: inline}\ndescription: d")},
	{"self reference in unused key", fm("loop: &l [*l]\nname: a")},
	{"str tag", fm("name: !!str 123\ndescription: !!str")},
	{"binary tag", fm("name: !!binary aGVsbG8=")},
	{"custom tag", fm("name: !custom x\ndescription: !!timestamp 2001-12-14")},
	{"float tag on int", fm("name: !!float 1")},
	{"non-specific tag", fm("name: ! 12")},
	{"null key ignored", fm("~: x\nname: a")},
	{"numeric key ignored", fm("1: x\nname: a")},
	{"nesting 400 deep", fm(nested(400))},
	{"empty value on the last line", fm("name: a\nversion:")},
	{"empty value before a key", fm("version:\nname: a")},
	{"block list at the key's column", fm("metadata:\n  ostrel:\n    tools:\n    - a\n    workflow: w")},
	{"anchored mapping value", fm("metadata: &m\n  ostrel:\n    workflow: w")},

	{"hash inside and after values", fm("name: a#b\ndescription: c #d\nversion: 'e #f'")},
	{"colons inside values", fm("name: http://x.y/z\ndescription: \"Use: this\"\nversion: a:b")},
	{"spaces around colon", fm("name   :   spaced  \ndescription:    x")},
	{"flow list over lines", fm("metadata:\n  ostrel:\n    tools: [\n      read,\n      grep\n    ]")},
	{"flow trailing commas", fm("metadata: {ostrel: {tools: [a, b,], engine: x,},}")},
	{"flow tab separators", fm("metadata: {ostrel: {tools: [a,\tb]}}")},
	{"tab before comment", fm("name: x\t# c")},
	{"trailing white space lines", fm("name: x   \n   \n\ndescription: y\t")},
	{"comments between items", fm("metadata:\n  ostrel:\n    tools:\n      # first\n      - a\n      # second\n      - b")},
	{"non-ascii text", fm("name: café\ndescription: 日本語 🚀\nversion: \"\\U0001F680\"")},
	{"double-quoted escapes", fm("name: \"a\\/b\\\\c\\\"d\\0\\a\\e\\N\\_\\L\\P\"")},
	{"single-quoted lines", fm("description: 'one\n  two\n\n  three'")},
	{"block scalar indicators", fm("description: |2\n    indented\n  less\nversion: |+\n  keep\n\nname: |-\n  strip\n")},
	{"folded with blank lines", fm("description: >\n\n  first\n\n  second\n    more\n  third")},
	{"plain starting with dash", fm("name: -x\ndescription: --y")},
	{"anchor on keys", fm("&k name: x\ndescription: y")},
	{"alias as key", fm("base: &k name\n*k : x")},
	{"explicit keys", fm("? name\n: x\n? description\n: y")},
	{"big numbers as text", fm("version: 12345678901234567890123\nname: 0777\ndescription: 1.2.3")},
	{"merge with metadata", fm("defaults: &d\n  metadata:\n    ostrel: {workflow: base}\n  name: base\n<<: *d\nname: own")},
	{"tag directive", "---\n%TAG !e! tag:example.com,2000:\n--- \nname: !e!x value\n---\nbody"},
	{"block list of maps under unknown key", fm("steps:\n  - run: a\n    with: {x: 1}\n  - run: b\nname: a")},
	{"flow pairs with empty values", fm("extra: [a: , b]\nmore: {a, b}\nname: x")},
	{"empty flow collections", fm("metadata: {ostrel: {tools: [], plugins: []}}\nextra: {}")},
	{"indented top level", fm("  name: a\n  description: b")},
	{"document end only", fm("name: a\n...")},
	{"value on next line", fm("name:\n  a\ndescription:\n  - b")},

	{"many aliases within ratio", fm("list: &l [a, b]\nmetadata: {ostrel: {tools: [" + strings.Repeat("x, ", 300) + "x], plugins: *l}}")},

	// Front matter that fails.
	{"duplicate key", fm("name: a\nname: b")},
	{"duplicate key quoted", fm("name: a\n\"name\": b")},
	{"duplicate unknown key", fm("x: 1\nx: 2\nname: a")},
	{"duplicate numeric keys", fm("1: a\n\"1\": b")},
	{"duplicate in metadata", fm("metadata:\n  ostrel: {}\n  ostrel: {}")},
	{"duplicate in ostrel", fm("metadata:\n  ostrel:\n    workflow: a\n    workflow: b")},
	{"duplicate inside unknown key", fm("extra: {a: 1, a: 2}\nname: a")},
	{"scalar for list", fm("metadata:\n  ostrel:\n    tools: read")},
	{"empty string for list", fm("metadata:\n  ostrel:\n    plugins: ''")},
	{"map for list", fm("metadata:\n  ostrel:\n    plugins: {a: b}")},
	{"list for text", fm("name: [a, b]")},
	{"map for text", fm("description: {a: b}")},
	{"list element map", fm("metadata:\n  ostrel:\n    tools: [a, {b: c}]")},
	{"scalar metadata", fm("metadata: yes")},
	{"list metadata", fm("metadata: []")},
	{"scalar ostrel", fm("metadata:\n  ostrel: on")},
	{"top-level scalar", fm("just text")},
	{"top-level list", fm("- name: a")},
	{"complex key", fm("? [a, b]\n: c\nname: x")},
	{"int tag on text", fm("name: !!int abc")},
	{"bool tag on yes", fm("name: !!bool yes")},
	{"null tag on text", fm("name: !!null x")},
	{"bad base64", fm("name: !!binary '***'")},
	{"set tag for list", fm("metadata: {ostrel: {tools: !!set {a, b}}}")},
	{"merge of scalar", fm("<<: text\nname: a")},
	{"self reference used", fm("metadata: &m {ostrel: {tools: *m}}")},
	{"unknown alias", fm("name: *nowhere")},
	{"unclosed quote", fm("name: \"open")},
	{"unclosed flow", fm("name: [a")},
	{"bad indentation", fm("name: a\n  description: b")},
	{"mapping value in plain scalar", fm("name: a: b")},
	{"tab indentation", fm("metadata:\n\tostrel: {}")},
	{"invalid utf-8", fm("name: \xff\xfe")},
	{"control character", fm("name: a\x01b")},
	{"nul byte", fm("name: a\x00b")},
	{"delete character", fm("name: a\x7fb")},
	{"excessive aliasing", fm(manyAliases(1200))},
	{"nesting 12000 deep", fm(nested(12000))},
	{"at sign starts plain", fm("name: @x")},
	{"backquote starts plain", fm("name: `x`")},
	{"percent starts plain", fm("name: %x")},
	{"sequence entry as value", fm("name: - x")},
	{"empty flow entry", fm("metadata: {ostrel: {tools: [a,,b]}}")},
	{"empty first flow entry", fm("extra: [,a]")},
	{"empty last flow entry", fm("extra: [a, , ]")},
	{"empty flow mapping entry", fm("extra: {a: 1,,b: 2}")},
	{"text after quoted scalar", fm("name: \"a\" b")},
	{"unknown escape", fm("name: \"a\\qb\"")},
	{"alias before anchor", fm("name: *a\ndescription: &a x")},
	{"anchor with no node in list", fm("metadata: {ostrel: {tools: [&a]}}")},
	{"less indented block scalar", fm("description: |\n    one\n  two")},
	{"stray line", fm("name: a\nThis skill reviews code.\ndescription: b")},
	{"stray line at the end", fm("name: a\nstray")},
	{"stray quoted line", fm("name: a\n'quoted'")},
	{"text at the key's column", fm("name:\nreview\ndescription: b")},
	{"text at the key's column at the end", fm("description:\nsome text")},
	{"block scalar not indented", fm("description: |\nThis is my skill.\nname: foo")},
	{"folded scalar not indented", fm("description: >\nThis is my skill.")},
	{"block scalar in a list not indented", fm("metadata:\n  ostrel:\n    tools:\n    - |\n    x")},
	{"line starting with a colon", fm("name: a\n: b")},



	// Invalid bytes outside the front matter are the body's business.
	{"invalid utf-8 in body", "---\nname: a\n---\nbody \xff\x00"},
	{"invalid utf-8 without front matter", "\xffname: a"},
}

func main() {
	var out []caseOut
	for _, c := range cases {
		f, body, err := parse([]byte(c.text))
		o := caseOut{Name: c.name, In: bytesText(c.text), OK: err == nil, FmName: bytesText(f.Name),
			Description: bytesText(f.Description), Version: bytesText(f.Version), Body: bytesText(body)}
		if err != nil {
			o.Err = err.Error()
		}
		if m := f.Metadata.Ostrel; m != nil {
			o.Ostrel = &ostrelOut{texts(m.Tools), bytesText(m.Engine), texts(m.Plugins), bytesText(m.Workflow)}
		}
		out = append(out, o)
	}
	data, err := json.MarshalIndent(out, "", " ")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if err := os.WriteFile("internal/skill/testdata/frontmatter_golden.json", append(data, '\n'), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
