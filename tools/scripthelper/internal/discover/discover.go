// Package discover reads tool registrations out of Go source for the worker:
// it parses one file with Go's own parser and reports the syntax facts that
// the worker's tool discovery needs. Nothing it reads is compiled or run.
package discover

import (
	"encoding/base64"
	"encoding/json"
	"go/ast"
	"go/parser"
	"go/token"
	"strconv"
	"unicode/utf8"
)

// Op is the name of the helper command served by Handle.
const Op = "discoverTools"

// text is a text as the worker sends it: a JSON string, or {"$bytes": base64}
// when it is not valid UTF-8.
type text []byte

func (t *text) UnmarshalJSON(b []byte) error {
	var s string
	if err := json.Unmarshal(b, &s); err == nil {
		*t = []byte(s)
		return nil
	}
	var raw struct {
		Bytes []byte `json:"$bytes"`
	}
	if err := json.Unmarshal(b, &raw); err != nil {
		return err
	}
	*t = raw.Bytes
	return nil
}

// encodeText is the reverse for what goes back to the worker.
func encodeText(s string) interface{} {
	if utf8.ValidString(s) {
		return s
	}
	return map[string]string{"$bytes": base64.StdEncoding.EncodeToString([]byte(s))}
}

// Entry is what a literal registration spells out; the fields the worker
// cannot take from source (handler, checks, classification) are never read.
type Entry struct {
	Name               interface{}     `json:"name"`
	Toolset            interface{}     `json:"toolset"`
	Description        interface{}     `json:"description"`
	Emoji              interface{}     `json:"emoji"`
	Schema             json.RawMessage `json:"schema,omitempty"`
	RequiresEnv        []interface{}   `json:"requiresEnv"`
	IsAsync            bool            `json:"isAsync"`
	MaxResultSizeChars int64           `json:"maxResultSizeChars"`
}

// Facts are the registration calls of one file: how many, and the literal
// entries among them in walk order. ParseError, when set, is Go's text for a
// file that does not parse, and nothing else is reported.
type Facts struct {
	Calls      int         `json:"calls"`
	Entries    []Entry     `json:"entries"`
	ParseError interface{} `json:"parseError,omitempty"`
}

// Handle serves Op: {"path": text, "src": text} gives the file's Facts.
func Handle(raw json.RawMessage) (interface{}, error) {
	var a struct {
		Path text `json:"path"`
		Src  text `json:"src"`
	}
	if err := json.Unmarshal(raw, &a); err != nil {
		return nil, err
	}
	return Read(string(a.Path), a.Src), nil
}

// Read parses src (named path in error texts) as one Go file, comments
// included, with a fresh position table, and walks it depth first in source
// order.
func Read(path string, src []byte) Facts {
	file, err := parser.ParseFile(token.NewFileSet(), path, src, parser.ParseComments)
	if err != nil {
		return Facts{ParseError: encodeText(err.Error())}
	}
	facts := Facts{Entries: []Entry{}}
	ast.Inspect(file, func(n ast.Node) bool {
		call, ok := n.(*ast.CallExpr)
		if !ok || !isRegistration(call) {
			return true
		}
		facts.Calls++
		if len(call.Args) > 0 {
			if lit, ok := call.Args[0].(*ast.CompositeLit); ok {
				facts.Entries = append(facts.Entries, readEntry(lit))
			}
		}
		return true
	})
	return facts
}

// isRegistration: X.Register(...) where X is a call of DefaultRegistry, plain
// or behind a selector (pkg.DefaultRegistry()). Arguments play no part.
func isRegistration(call *ast.CallExpr) bool {
	sel, ok := call.Fun.(*ast.SelectorExpr)
	if !ok || sel.Sel.Name != "Register" {
		return false
	}
	inner, ok := sel.X.(*ast.CallExpr)
	if !ok {
		return false
	}
	switch f := inner.Fun.(type) {
	case *ast.Ident:
		return f.Name == "DefaultRegistry"
	case *ast.SelectorExpr:
		return f.Sel.Name == "DefaultRegistry"
	}
	return false
}

// readEntry reads the keyed elements of an entry literal; a repeated key
// overwrites the earlier one.
func readEntry(lit *ast.CompositeLit) Entry {
	e := Entry{Name: "", Toolset: "", Description: "", Emoji: ""}
	for _, elt := range lit.Elts {
		kv, ok := elt.(*ast.KeyValueExpr)
		if !ok {
			continue
		}
		key, ok := kv.Key.(*ast.Ident)
		if !ok {
			continue
		}
		switch key.Name {
		case "Name":
			e.Name = encodeText(stringLit(kv.Value))
		case "Toolset":
			e.Toolset = encodeText(stringLit(kv.Value))
		case "Description":
			e.Description = encodeText(stringLit(kv.Value))
		case "Emoji":
			e.Emoji = encodeText(stringLit(kv.Value))
		case "Schema":
			e.Schema = nil
			if m := schemaLit(kv.Value); m != nil {
				// As JSON text in a string: a schema may nest deeper than
				// the channel's frames can.
				b, _ := json.Marshal(m)
				e.Schema, _ = json.Marshal(string(b))
			}
		case "RequiresEnv":
			e.RequiresEnv = stringListLit(kv.Value)
		case "IsAsync":
			id, ok := kv.Value.(*ast.Ident)
			e.IsAsync = ok && id.Name == "true"
		case "MaxResultSizeChars":
			e.MaxResultSizeChars = intLit(kv.Value)
		}
	}
	return e
}

// stringLit: the value of an interpreted or raw string literal; "" for
// anything else.
func stringLit(x ast.Expr) string {
	lit, ok := x.(*ast.BasicLit)
	if !ok || lit.Kind != token.STRING {
		return ""
	}
	s, err := strconv.Unquote(lit.Value)
	if err != nil {
		return ""
	}
	return s
}

// intLit: an integer literal by Go's rules (base prefixes, a leading zero for
// octal, digit separators) as an int64, negated under a unary minus; 0 for
// anything else or a value out of range.
func intLit(x ast.Expr) int64 {
	if u, ok := x.(*ast.UnaryExpr); ok && u.Op == token.SUB {
		return -basicInt(u.X)
	}
	return basicInt(x)
}

func basicInt(x ast.Expr) int64 {
	lit, ok := x.(*ast.BasicLit)
	if !ok || lit.Kind != token.INT {
		return 0
	}
	v, err := strconv.ParseInt(lit.Value, 0, 64)
	if err != nil {
		return 0
	}
	return v
}

// stringListLit: the string-literal elements of a composite literal, in
// order; nil for anything but a composite literal.
func stringListLit(x ast.Expr) []interface{} {
	lit, ok := x.(*ast.CompositeLit)
	if !ok {
		return nil
	}
	out := []interface{}{}
	for _, elt := range lit.Elts {
		if b, ok := elt.(*ast.BasicLit); ok && b.Kind == token.STRING {
			out = append(out, encodeText(stringLit(b)))
		}
	}
	return out
}

// schemaLit: the keyed elements of a composite literal as a map; nil when
// that leaves nothing (or x is no composite literal). Keys are a non-empty
// string literal's value, else a plain identifier's name.
func schemaLit(x ast.Expr) map[string]interface{} {
	lit, ok := x.(*ast.CompositeLit)
	if !ok {
		return nil
	}
	out := map[string]interface{}{}
	for _, elt := range lit.Elts {
		kv, ok := elt.(*ast.KeyValueExpr)
		if !ok {
			continue
		}
		key := stringLit(kv.Key)
		if key == "" {
			id, ok := kv.Key.(*ast.Ident)
			if !ok {
				continue
			}
			key = id.Name
		}
		if v, ok := schemaValue(kv.Value); ok {
			out[key] = v
		}
	}
	if len(out) == 0 {
		return nil
	}
	return out
}

// schemaValue reads one member of a schema literal; false when it is absent.
// A nested schema that reads as nothing is still a member, as null.
func schemaValue(x ast.Expr) (interface{}, bool) {
	switch v := x.(type) {
	case *ast.CompositeLit:
		if len(v.Elts) == 0 {
			return nil, true
		}
		if _, keyed := v.Elts[0].(*ast.KeyValueExpr); keyed {
			if m := schemaLit(v); m != nil {
				return m, true
			}
			return nil, true
		}
		list := []interface{}{}
		for _, elt := range v.Elts {
			if e, ok := schemaValue(elt); ok {
				list = append(list, e)
			}
		}
		return list, true
	case *ast.BasicLit:
		switch v.Kind {
		case token.INT:
			return basicInt(v), true
		case token.STRING:
			return stringLit(v), true
		}
	case *ast.Ident:
		switch v.Name {
		case "true":
			return true, true
		case "false":
			return false, true
		}
	}
	return nil, false
}
