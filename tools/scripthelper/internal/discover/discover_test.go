package discover

import (
	"encoding/json"
	"strings"
	"testing"
)

// Literals are read by Go's own rules; the table is the value each source
// expression gives as a MaxResultSizeChars, a Name and a schema member.
func TestLiterals(t *testing.T) {
	ints := []struct {
		src  string
		want int64
	}{
		{"0x1F", 31}, {"0o17", 15}, {"017", 15}, {"0b101", 5}, {"1_000_000", 1000000},
		{"-42", -42}, {"9223372036854775807", 9223372036854775807},
		{"9223372036854775808", 0}, {"-9223372036854775808", 0}, {"1.5", 0}, {"'a'", 0}, {"n", 0}, {"-(1)", 0},
	}
	for _, c := range ints {
		f := Read("a.go", []byte("package p\nfunc f() { DefaultRegistry().Register(T{MaxResultSizeChars: "+c.src+"}) }"))
		if len(f.Entries) != 1 || f.Entries[0].MaxResultSizeChars != c.want {
			t.Errorf("%s: got %+v, want %d", c.src, f.Entries, c.want)
		}
	}
	strs := []struct{ src, want string }{
		{"`raw\\n`", `raw\n`}, {`"a\tb"`, "a\tb"}, {`"\u00e9"`, "é"}, {"x", ""}, {"'c'", ""}, {`"a" + "b"`, ""},
	}
	for _, c := range strs {
		f := Read("a.go", []byte("package p\nfunc f() { DefaultRegistry().Register(T{Name: "+c.src+"}) }"))
		if len(f.Entries) != 1 || f.Entries[0].Name != c.want {
			t.Errorf("%s: got %+v, want %q", c.src, f.Entries, c.want)
		}
	}
	schemas := []struct{ src, want string }{
		{`"n": -1, "f": 1.5, "c": 'x', "i": 2i, "id": x, "call": f(), "sel": a.b`, `null`},
		{`"t": true, "f": false, "i": 0x10, "s": "v"`, `{"f":false,"i":16,"s":"v","t":true}`},
		{`"": 1, x: 2, 3: 4`, `{"x":2}`},
		{`"e": M{}, "k": M{"a": f()}, "l": L{1, x, "s", M{}}`, `{"e":null,"k":null,"l":[1,"s",null]}`},
		{`"props": M{"a": M{"type": "string", "enum": []any{"x", "y"}}}`, `{"props":{"a":{"enum":["x","y"],"type":"string"}}}`},
	}
	for _, c := range schemas {
		f := Read("a.go", []byte("package p\nfunc f() { DefaultRegistry().Register(T{Schema: M{"+c.src+"}}) }"))
		var got string
		if f.Entries[0].Schema == nil {
			got = "null"
		} else if err := json.Unmarshal(f.Entries[0].Schema, &got); err != nil {
			t.Fatal(err)
		}
		if got != c.want {
			t.Errorf("%s: got %s, want %s", c.src, got, c.want)
		}
	}
}

func TestParseErrorKeepsGoText(t *testing.T) {
	f := Read("dir/bad.go", []byte("package p\nfunc {"))
	msg, _ := f.ParseError.(string)
	if !strings.HasPrefix(msg, "dir/bad.go:2:6: expected ") || f.Calls != 0 {
		t.Errorf("got %+v", f)
	}
}
