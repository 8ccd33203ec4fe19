// Writes vantry/toolkit/testdata/regexp_errors.json: Go's regexp.Compile error
// texts for malformed expressions, as the grep tool's built-in search and the
// find tool's built-in walk report them.
// Run from the repository root: GO111MODULE=off go run ./tools/golden/toolkit
package main

import (
	"encoding/json"
	"os"
	"regexp"
)

type Case struct {
	Expr  string `json:"expr"`
	Error string `json:"error"`
}

func main() {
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
